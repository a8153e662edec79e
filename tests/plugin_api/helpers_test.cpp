// The author's helper header: the records its helpers raise, byte for byte
// at the offsets the boundary pins, compiled as C99 and as C++; the key-frame
// byte where a Write call carries it; and entries defined after the header
// exported under their own names despite hidden visibility.
#include "helper_records.h"

#include <dvrplugin_helpers.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// What the event entry was handed, both records as bytes as they were on
// entry; it answers kAnswer, which the helpers must pass back.
Bytes g_event;
Bytes g_answer;
const int32_t kAnswer = 42;

int CaptureEvent(void* in, void* out)
{
    g_event.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + 224);
    g_answer.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + 12);
    static_cast<_EventParmsOut*>(out)->result = kAnswer;
    return 0;
}

// A record as the boundary lays it out: zero but for the fields put in.
class Image {
public:
    explicit Image(size_t size) : m_bytes(size, 0) {}
    Image& Put(size_t offset, uint32_t value) { return Copy(offset, &value, sizeof value); }
    Image& Put(size_t offset, uint64_t value) { return Copy(offset, &value, sizeof value); }
    Image& Put(size_t offset, uint8_t value) { return Copy(offset, &value, sizeof value); }
    operator const Bytes&() const { return m_bytes; }

private:
    Image& Copy(size_t offset, const void* value, size_t size)
    {
        memcpy(m_bytes.data() + offset, value, size);
        return *this;
    }
    Bytes m_bytes;
};

char g_buffer[16];
const uint64_t kBuffer = reinterpret_cast<uintptr_t>(g_buffer);
const uint64_t kOwnId = 0x10003;
const uint64_t kRequest = 0x1000300000001;

// An event as a camera fills it, size and version left for PIRaise to stamp.
_EventParmsIn Frame()
{
    _EventParmsIn event{};
    event.length = 4;
    event.data = g_buffer;
    event.source = 0x10002;
    event.flags = EVF_CATEGORY_0;
    event.eventId = 0x1000100;
    event.keyFrame = 1;
    event.specific2[0] = 0xAB;
    return event;
}

// Offsets: size 0, version 4, length 8, data 16, source 24, request 32,
// flags 40, eventId 48, keyFrame 82.
const Bytes kRelease = Image(224).Put(0, 224u).Put(4, 1u).Put(16, kBuffer).Put(24, kOwnId).Put(40, uint64_t{0x200});
const Bytes kCancel = Image(224).Put(0, 224u).Put(4, 1u).Put(32, kRequest).Put(40, uint64_t{0x1000});
const Bytes kFrame = Image(224)
                         .Put(0, 224u)
                         .Put(4, 1u)
                         .Put(8, 4u)
                         .Put(16, kBuffer)
                         .Put(24, uint64_t{0x10002})
                         .Put(40, uint64_t{0x1})
                         .Put(48, uint64_t{0x1000100})
                         .Put(82, uint8_t{1})
                         .Put(83, uint8_t{0xAB});

struct Case {
    const char* name;
    std::function<int32_t()> raise;
    Bytes event;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HelperRecordTest : public testing::TestWithParam<Case> {};

TEST_P(HelperRecordTest, RaisesTheExactRecord)
{
    g_event.clear();
    EXPECT_EQ(kAnswer, GetParam().raise());
    EXPECT_EQ(GetParam().event, g_event);
    EXPECT_EQ(static_cast<const Bytes&>(Image(12).Put(0, 12u).Put(4, 1u)), g_answer);
}

const Case kCases[] = {
    {"ReleaseFromC", [] { return ReleaseFromC(CaptureEvent, kOwnId, g_buffer); }, kRelease},
    {"ReleaseFromCxx", [] { return PIReleaseBuffer(CaptureEvent, kOwnId, g_buffer); }, kRelease},
    {"CancelFromC", [] { return CancelFromC(CaptureEvent, kRequest); }, kCancel},
    {"CancelFromCxx", [] { return PICancelRead(CaptureEvent, kRequest); }, kCancel},
    {"RaiseFromC",
     [] {
         _EventParmsIn event = Frame();
         return RaiseFromC(CaptureEvent, &event);
     },
     kFrame},
    {"RaiseFromCxx",
     [] {
         _EventParmsIn event = Frame();
         return PIRaise(CaptureEvent, &event);
     },
     kFrame},
};

INSTANTIATE_TEST_SUITE_P(Helpers, HelperRecordTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

// The core copies bytes 56..223 of the event into `rest`, at offset 64 of the
// Write input, so the event's key-frame byte 82 is byte 90 there.
TEST(KeyFrameTest, ReadsByte90OfTheWriteInput)
{
    for (uint8_t value : {0, 1, 0x5A}) {
        SCOPED_TRACE(static_cast<int>(value));
        Bytes raw(sizeof(_PIWriteIn), 0xEE);
        raw[90] = value;
        _PIWriteIn event;
        memcpy(&event, raw.data(), raw.size());
        EXPECT_EQ(value, PIWriteKeyFrame(&event));
        EXPECT_EQ(value, KeyFrameFromC(&event));
    }
}

TEST(ExportedEntriesTest, DefinedAfterTheHeaderTheyAreExportedUnderTheirOwnNames)
{
    for (const char* library : {EXPORTED_ENTRIES_C, EXPORTED_ENTRIES_CXX}) {
        SCOPED_TRACE(library);
        void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        const auto load = reinterpret_cast<PIEntry>(dlsym(handle, "Load"));
        ASSERT_NE(nullptr, load);
        EXPECT_NE(nullptr, dlsym(handle, "Open"));
        _PILoadOut self{};
        EXPECT_EQ(0, load(nullptr, &self));
        EXPECT_EQ(0x7E57u, self.id);
        dlclose(handle);
    }
}

}  // namespace
