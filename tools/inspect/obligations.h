// What varidaroza-inspect --exercise holds a plugin to: one name for each
// obligation a plugin can break, as the report and its JSON give it, and the
// kinds of line the exercising child sends its parent.
#ifndef TOOLS_INSPECT_OBLIGATIONS_H
#define TOOLS_INSPECT_OBLIGATIONS_H

namespace obligation {

// Buffers.
const char* const kKeptBuffers = "kept-buffers";  // still held when its Unload returned
const char* const kReleasedTwice = "released-twice";
const char* const kReleasedNotHeld = "released-not-held";
const char* const kReleasedUnderOtherSource = "released-under-other-source";
const char* const kRaisedUnderOtherSource = "raised-under-other-source";
// Calls.
const char* const kSlowCall = "slow-call";  // Write or IOCTL on the event thread over the budget
const char* const kHang = "hang";
const char* const kCrash = "crash";
const char* const kException = "exception";
const char* const kWorkerCallAfterUnload = "worker-call-after-unload";
// Its life.
const char* const kEventAfterClose = "event-after-close";
const char* const kEventAfterUnload = "event-after-unload";
const char* const kThreadsAfterUnload = "threads-after-unload";
const char* const kDescriptorsLeftOpen = "descriptors-left-open";
// Records.
const char* const kRecordSizeVersion = "record-size-version";
const char* const kInexactFlags = "inexact-flags";
const char* const kEventIdZero = "event-id-zero";
const char* const kReadRequestWithoutNumber = "read-request-without-number";
const char* const kMaskNeverMatches = "mask-never-matches";

}  // namespace obligation

// Lines of the exercising child, after the letter of their kind.
namespace told {

const char kBroken = 'O';     // "<obligation>\t<entry>\t<text>"
const char kNote = 'N';       // text
const char kExercised = 'X';  // a step of the plugin's life, done
const char kRefused = 'Y';    // why the service would not load it
const char kFatal = 'C';      // the fatal signal report, from the signal handler

}  // namespace told

#endif
