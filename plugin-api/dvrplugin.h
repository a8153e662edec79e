/*
 * The binary boundary between the DVR plugin host and its plugins.
 *
 * Plugins are shared libraries built on their own. They export up to eight
 * entries of one signature (PIEntry) under the names below, and talk back to
 * the host through the event entry they receive in their Load call. Every
 * record here is laid out byte for byte for 64-bit little-endian Linux; the
 * assertions at the end of this file pin every size and offset, in C99 and in
 * C++ alike. Fields named reserved carry nothing: leave them alone.
 *
 * Every record begins with `size` and `version`, set by whoever builds it.
 * Out records are cleared to zero by the caller before the call. Each record
 * below says who fills it, when, and on which thread.
 *
 * The plugin author's guide, plugin-guide.md (installed with the
 * documentation), states every rule behind these records: call order,
 * threads, who gets which event, buffers, read requests, identifiers.
 * dvrplugin_helpers.h, beside this header, declares the entries so that a
 * misspelt or C++-mangled one fails to build, and raises the events whose
 * records must be exact.
 */
#ifndef DVRPLUGIN_H
#define DVRPLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One signature for every entry a plugin exports, and for the event entry.
 * Entries are C functions (extern "C" in C++) exported under these exact,
 * case-sensitive names; the host never calls an export it does not know. */
typedef int (*PIEntry)(void* in, void* out);

/* Exported entry names; the position of each is its function code. */
#define PI_ENTRY_LOAD   "Load"
#define PI_ENTRY_UNLOAD "Unload"
#define PI_ENTRY_OPEN   "Open"
#define PI_ENTRY_CLOSE  "Close"
#define PI_ENTRY_READ   "Read"
#define PI_ENTRY_WRITE  "Write"
#define PI_ENTRY_SEEK   "Seek"   /* looked up, never called */
#define PI_ENTRY_IOCTL  "IOCTL"

/* Function codes of the call envelopes (_PIParmsIn.function): the entry's
 * position above. Plugins never see them (see the envelopes below). */
#define PI_FUNCTION_READ  4
#define PI_FUNCTION_WRITE 5
#define PI_FUNCTION_IOCTL 7

/* IOCTL codes. */
#define IOCTL_WORKER    1 /* the plugin's own long-running worker call */
#define IOCTL_BROADCAST 2 /* a broadcast event raised by another source */
#define IOCTL_CONTROL   3 /* a control event */

/* The host's own identifier: source of its events, holder of its own hold.
 * No plugin may report it, nor 0, which is the source of read requests. */
#define CORE_ID 0x80000000ULL

/* Event identifiers the host raises itself. */
#define EVENT_ID_LOG 0x1000002ULL /* one line of host log text, no trailing zero */
#define EVENT_ID_XML 0x1000010ULL /* one printed XML document, no trailing zero */

/* Event flags (_EventParmsIn.flags). Categories 0..8 pair with eventMasks[0..8]. */
#define EVF_CATEGORY_0  0x1ULL
#define EVF_CATEGORY_1  0x2ULL
#define EVF_CATEGORY_2  0x4ULL
#define EVF_CATEGORY_3  0x8ULL
#define EVF_CATEGORY_4  0x10ULL
#define EVF_CATEGORY_5  0x20ULL
#define EVF_CATEGORY_6  0x40ULL
#define EVF_CATEGORY_7  0x80ULL
#define EVF_BROADCAST   0x100ULL  /* every other plugin gets it through IOCTL_BROADCAST */
#define EVF_RELEASE     0x200ULL  /* exact value: give back a kept buffer */
#define EVF_CATEGORY_8  0x400ULL
#define EVF_CONTROL     0x800ULL  /* every plugin gets it through IOCTL_CONTROL */
#define EVF_CANCEL_READ 0x1000ULL /* exact value, source 0: cancel read request `request` */

/* Event results (_EventParmsOut.result). */
#define EVR_OK             0
#define EVR_REFUSED        1  /* request cancelled, caller not its provider, or host stopping */
#define EVR_NO_KEY_FRAME   3  /* live stream not open and this is no key frame */
#define EVR_STREAM_OVERRUN 4  /* 766 events since the last key frame; stream closed */
#define EVR_THROTTLED      5  /* memory is low; live stream closed */
#define EVR_NO_MEMORY      (-1) /* payload could not be copied */

/* A live stream event carries EVF_CATEGORY_0 and this bit of eventId. */
#define EVENT_ID_LIVE_STREAM 0x1000000ULL

#define PI_EVENT_MASKS 9

/* The host folds an event identifier before it matches it against a mask:
 * for a queued event (delivered through Write) the class bits move up one
 * place, for a read request (delivered through Read) down one place. A plugin
 * is reached in category k when every bit of the folded identifier is in
 * eventMasks[k]; so a mask for an identifier is that identifier folded. */
#define PI_QUEUED_FORM(id) ((((uint64_t)(id)) & 0xFFFFFFULL) | ((((uint64_t)(id)) >> 24) << 25))
#define PI_REQUEST_FORM(id) ((((uint64_t)(id)) & 0xFFFFFFULL) | ((((uint64_t)(id)) >> 24) << 23))

/* Header-only block of some records: filled by whoever fills the record. */
typedef struct _PIHeader {
    uint32_t size;
    uint32_t version;
} _PIHeader;

/* Payload block of an IOCTL input: filled by the host with the record. */
typedef struct _PIBlock {
    uint32_t size;
    uint32_t version;
    int32_t length;
    uint32_t reserved;
    void* data;
} _PIBlock;

/* Load input: filled by the host (size 24, version 3), once, on the
 * service's main thread at start, right after the library is mapped.
 * `eventEntry` may be called from any thread from now until Unload returns,
 * but never from a signal handler: the host takes locks in it. */
typedef struct _PILoadIn {
    uint32_t size;
    uint32_t version;
    void* core;        /* opaque */
    PIEntry eventEntry;
} _PILoadIn;

/* Load output: cleared by the host (size 112, version 1), filled by the
 * plugin in its Load. It is refused when Load returns non-zero, `error` is
 * non-zero, or `id` is 0, CORE_ID or an earlier plugin's. A plugin refused
 * after Load succeeded stays mapped, and its Unload is never called. */
typedef struct _PILoadOut {
    uint32_t size;
    uint32_t version;
    uint64_t id;                          /* unique among plugins; also the source of its events */
    uint64_t eventMasks[PI_EVENT_MASKS];  /* one per category 0..8; mask 5 is also the closing order */
    uint64_t reserved1;
    uint8_t wantsWorker;   /* host runs IOCTL code 1 on a thread of its own, right after Load */
    uint8_t reserved2;
    uint8_t acceptsRead;   /* plugin serves read requests through Read */
    uint8_t acceptsWrite;  /* plugin takes subscribed events through Write */
    uint8_t reserved3[4];
    int32_t error;         /* non-zero rejects the plugin */
    uint32_t reserved4;
} _PILoadOut;

/* Unload: filled by the host, once, on the service's main thread at stop,
 * after every plugin is closed; the library is unmapped when it returns. */
typedef struct _PIUnloadIn {
    uint32_t size;    /* 8 */
    uint32_t version; /* 1 */
} _PIUnloadIn;

typedef struct _PIUnloadOut {
    uint32_t size;    /* 12 */
    uint32_t version; /* 1 */
    uint32_t reserved;
} _PIUnloadOut;

/* Open: filled by the host, once, on the service's main thread, after every
 * plugin is loaded; events are delivered only after every Open returned.
 * The result is the open code of the status report. */
typedef struct _PIOpenIn {
    uint32_t size;    /* 24 */
    uint32_t version; /* 1 */
    uint64_t reserved1;
    uint32_t reserved2;
    uint32_t reserved3;
} _PIOpenIn;

typedef struct _PIOpenOut {
    uint32_t size;    /* 16 */
    uint32_t version; /* 1 */
    uint64_t reserved;
} _PIOpenOut;

/* Close: filled by the host, once, on the service's main thread at stop,
 * after event delivery has stopped, in the order of the category-5 masks,
 * greatest first. Releasing kept buffers is still allowed here. */
typedef struct _PICloseIn {
    uint32_t size;    /* 12 */
    uint32_t version; /* 1 */
    uint32_t reserved;
} _PICloseIn;

typedef struct _PICloseOut {
    uint32_t size;    /* 12 */
    uint32_t version; /* 1 */
    uint32_t reserved;
} _PICloseOut;

/* Read: filled by the host for each read request whose identifier, in its
 * request form, fits one of the plugin's masks, and once for the standing
 * read, request 0, after every plugin is opened. Every call runs on a thread
 * of its own, several at once, and a request raised during start-up may come
 * before Open; `data` is that thread's own copy of the request's payload. */
typedef struct _PIReadIn {
    uint32_t size;    /* 40 */
    uint32_t version; /* 1 */
    uint32_t reserved1;
    uint8_t async;    /* 1: on a thread of its own, as every Read call is */
    uint8_t reserved2[3];
    int32_t length;   /* bytes at data; 0 when the request carries none */
    uint32_t reserved3;
    void* data;
    uint64_t request; /* the requester's number; raise the answers with it */
} _PIReadIn;

/* Read output: cleared by the host; nothing in it is read back. */
typedef struct _PIReadOut {
    uint32_t size;    /* 32 */
    uint32_t version; /* 1 */
    uint8_t reserved[24];
} _PIReadOut;

/* Write: filled by the host for one queued event whose identifier, in its
 * queued form, fits the plugin's mask of one of the event's categories; the
 * plugin's own events included. Only with acceptsWrite. Every
 * delivery runs on the host's one event thread, in event order. `data`
 * belongs to the host and is shared by every plugin that gets the event; set
 * `keep` in the output to hold it after the call, then give it back with
 * EVF_RELEASE (PIReleaseBuffer). */
typedef struct _PIWriteIn {
    uint32_t size;    /* 232 */
    uint32_t version; /* 1 */
    uint32_t reserved1;
    uint8_t async;    /* 0 on the event thread (every delivery); 1 on a thread of its own */
    uint8_t reserved2[3];
    int32_t length;
    uint32_t reserved3;
    void* data;
    uint64_t source;
    uint64_t request;
    uint64_t flags;
    uint64_t eventId;
    uint8_t rest[168]; /* bytes 56..223 of the event record, unchanged: keyFrame is rest[26] (PIWriteKeyFrame) */
} _PIWriteIn;

/* Write output: cleared by the host, filled by the plugin. */
typedef struct _PIWriteOut {
    uint32_t size;    /* 32 */
    uint32_t version; /* 1 */
    uint8_t reserved[20];
    uint32_t keep;
} _PIWriteOut;

/* IOCTL: filled by the host. Code 1, the worker call, runs on a thread of its
 * own right after Load. Codes 2 (a broadcast of another source) and 3 (a
 * control event) run on the host's event thread like Write, for every
 * plugin whatever its masks; the block carries only the payload, not the
 * event's source, identifier or flags. */
typedef struct _PIIoctlIn {
    uint32_t size;    /* 40 */
    uint32_t version; /* 1 */
    uint32_t code;
    uint32_t reserved;
    _PIBlock block;   /* size 24 for codes 2 and 3, 8 for code 1 */
} _PIIoctlIn;

/* IOCTL output: cleared by the host, filled by the plugin. */
typedef struct _PIIoctlOut {
    uint32_t size;    /* 28 */
    uint32_t version; /* 1 */
    uint32_t code;
    uint32_t reserved;
    uint32_t keep;
    _PIHeader block;  /* size 8, version 1 */
} _PIIoctlOut;

/* Envelopes of a call made on a worker thread: the host's own packing, laid
 * down here because it is part of the pinned boundary. The entry is always
 * called with the embedded records, never with the envelopes, so a plugin
 * sees the same records whichever thread calls it. */
typedef struct _PIParmsIn {
    uint32_t size;     /* 248 */
    uint32_t version;  /* 1 */
    uint32_t function; /* PI_FUNCTION_* */
    uint32_t reserved;
    union {
        _PIReadIn read;
        _PIWriteIn write;
        _PIIoctlIn ioctl;
    } in;
} _PIParmsIn;

typedef struct _PIParmsOut {
    uint32_t size;     /* 128 */
    uint32_t version;  /* 1 */
    uint32_t function;
    uint32_t reserved;
    union {
        _PIReadOut read;
        _PIWriteOut write;
        _PIIoctlOut ioctl;
        _PILoadOut load; /* sizes the envelope */
    } out;
} _PIParmsOut;

/* An event, filled by its sender (size 224, version 1; PIRaise stamps them)
 * on any of the sender's threads and passed to the event entry; the host
 * fills it for its own events. The host copies record and payload before the
 * call returns. */
typedef struct _EventParmsIn {
    uint32_t size;
    uint32_t version;
    int32_t length;   /* payload bytes; meaningful only with data */
    uint32_t reserved1;
    void* data;       /* payload, still the caller's after the call */
    uint64_t source;  /* sender's id; 0 for a read request; CORE_ID for the host */
    uint64_t request; /* read request number, 0 for none; shared by all plugins */
    uint64_t flags;   /* EVF_* */
    uint64_t eventId; /* bits 0-23 type, 24-63 class */
    uint8_t specific1[26]; /* the plugins' own, like specific2 */
    uint8_t keyFrame; /* 1: a key frame of a live stream */
    uint8_t specific2[141];
} _EventParmsIn;

/* The answer to an event: size and version set by the sender, result
 * written by the host before the event entry returns. */
typedef struct _EventParmsOut {
    uint32_t size;    /* 12 */
    uint32_t version; /* 1 */
    int32_t result;   /* EVR_* */
} _EventParmsOut;

/* Pinned layout. C99 has no static assertion, so a negative array size
 * stands in for one there. */
#ifdef __cplusplus
#define PI_ASSERT(cond, name) static_assert(cond, #name)
#else
#define PI_ASSERT(cond, name) typedef char pi_assert_##name[(cond) ? 1 : -1]
#endif
#define PI_ASSERT_AT(type, field, offset, name) PI_ASSERT(offsetof(type, field) == (offset), name)

PI_ASSERT(sizeof(void*) == 8, pointer_is_8_bytes);

PI_ASSERT(sizeof(_PIHeader) == 8, header_size);
PI_ASSERT(sizeof(_PIBlock) == 24, block_size);
PI_ASSERT_AT(_PIBlock, length, 8, block_length);
PI_ASSERT_AT(_PIBlock, data, 16, block_data);

PI_ASSERT(sizeof(_PILoadIn) == 24, load_in_size);
PI_ASSERT_AT(_PILoadIn, size, 0, load_in_size_at);
PI_ASSERT_AT(_PILoadIn, version, 4, load_in_version);
PI_ASSERT_AT(_PILoadIn, core, 8, load_in_core);
PI_ASSERT_AT(_PILoadIn, eventEntry, 16, load_in_event_entry);

PI_ASSERT(sizeof(_PILoadOut) == 112, load_out_size);
PI_ASSERT_AT(_PILoadOut, id, 8, load_out_id);
PI_ASSERT_AT(_PILoadOut, eventMasks, 16, load_out_masks);
PI_ASSERT_AT(_PILoadOut, reserved1, 88, load_out_reserved1);
PI_ASSERT_AT(_PILoadOut, wantsWorker, 96, load_out_wants_worker);
PI_ASSERT_AT(_PILoadOut, acceptsRead, 98, load_out_accepts_read);
PI_ASSERT_AT(_PILoadOut, acceptsWrite, 99, load_out_accepts_write);
PI_ASSERT_AT(_PILoadOut, error, 104, load_out_error);

PI_ASSERT(sizeof(_PIUnloadIn) == 8, unload_in_size);
PI_ASSERT(sizeof(_PIUnloadOut) == 12, unload_out_size);
PI_ASSERT(sizeof(_PIOpenIn) == 24, open_in_size);
PI_ASSERT_AT(_PIOpenIn, reserved1, 8, open_in_reserved1);
PI_ASSERT_AT(_PIOpenIn, reserved3, 20, open_in_reserved3);
PI_ASSERT(sizeof(_PIOpenOut) == 16, open_out_size);
PI_ASSERT(sizeof(_PICloseIn) == 12, close_in_size);
PI_ASSERT(sizeof(_PICloseOut) == 12, close_out_size);

PI_ASSERT(sizeof(_PIReadIn) == 40, read_in_size);
PI_ASSERT_AT(_PIReadIn, async, 12, read_in_async);
PI_ASSERT_AT(_PIReadIn, length, 16, read_in_length);
PI_ASSERT_AT(_PIReadIn, data, 24, read_in_data);
PI_ASSERT_AT(_PIReadIn, request, 32, read_in_request);
PI_ASSERT(sizeof(_PIReadOut) == 32, read_out_size);

PI_ASSERT(sizeof(_PIWriteIn) == 232, write_in_size);
PI_ASSERT_AT(_PIWriteIn, async, 12, write_in_async);
PI_ASSERT_AT(_PIWriteIn, length, 16, write_in_length);
PI_ASSERT_AT(_PIWriteIn, data, 24, write_in_data);
PI_ASSERT_AT(_PIWriteIn, source, 32, write_in_source);
PI_ASSERT_AT(_PIWriteIn, request, 40, write_in_request);
PI_ASSERT_AT(_PIWriteIn, flags, 48, write_in_flags);
PI_ASSERT_AT(_PIWriteIn, eventId, 56, write_in_event_id);
PI_ASSERT_AT(_PIWriteIn, rest, 64, write_in_rest);
PI_ASSERT(sizeof(_PIWriteOut) == 32, write_out_size);
PI_ASSERT_AT(_PIWriteOut, keep, 28, write_out_keep);

PI_ASSERT(sizeof(_PIIoctlIn) == 40, ioctl_in_size);
PI_ASSERT_AT(_PIIoctlIn, code, 8, ioctl_in_code);
PI_ASSERT_AT(_PIIoctlIn, block.size, 16, ioctl_in_block_size);
PI_ASSERT_AT(_PIIoctlIn, block.version, 20, ioctl_in_block_version);
PI_ASSERT_AT(_PIIoctlIn, block.length, 24, ioctl_in_block_length);
PI_ASSERT_AT(_PIIoctlIn, block.data, 32, ioctl_in_block_data);
PI_ASSERT(sizeof(_PIIoctlOut) == 28, ioctl_out_size);
PI_ASSERT_AT(_PIIoctlOut, code, 8, ioctl_out_code);
PI_ASSERT_AT(_PIIoctlOut, keep, 16, ioctl_out_keep);
PI_ASSERT_AT(_PIIoctlOut, block.size, 20, ioctl_out_block_size);
PI_ASSERT_AT(_PIIoctlOut, block.version, 24, ioctl_out_block_version);

PI_ASSERT(sizeof(_PIParmsIn) == 248, parms_in_size);
PI_ASSERT_AT(_PIParmsIn, function, 8, parms_in_function);
PI_ASSERT_AT(_PIParmsIn, in, 16, parms_in_record);
PI_ASSERT(sizeof(_PIParmsOut) == 128, parms_out_size);
PI_ASSERT_AT(_PIParmsOut, function, 8, parms_out_function);
PI_ASSERT_AT(_PIParmsOut, out, 16, parms_out_record);

PI_ASSERT(sizeof(_EventParmsIn) == 224, event_in_size);
PI_ASSERT_AT(_EventParmsIn, length, 8, event_in_length);
PI_ASSERT_AT(_EventParmsIn, data, 16, event_in_data);
PI_ASSERT_AT(_EventParmsIn, source, 24, event_in_source);
PI_ASSERT_AT(_EventParmsIn, request, 32, event_in_request);
PI_ASSERT_AT(_EventParmsIn, flags, 40, event_in_flags);
PI_ASSERT_AT(_EventParmsIn, eventId, 48, event_in_event_id);
PI_ASSERT_AT(_EventParmsIn, specific1, 56, event_in_specific);
PI_ASSERT_AT(_EventParmsIn, keyFrame, 82, event_in_key_frame);
PI_ASSERT(sizeof(_EventParmsOut) == 12, event_out_size);
PI_ASSERT_AT(_EventParmsOut, result, 8, event_out_result);

#undef PI_ASSERT_AT
#undef PI_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* DVRPLUGIN_H */
