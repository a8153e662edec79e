/*
 * Console log: prints what the core tells the plugins.
 *
 * - The core's log lines arrive through Write as category 6 events.
 * - Its memory alarms arrive through Write as category 2 events.
 * - The status report (plugins.xml) and the configuration (core.xml) are
 *   broadcasts: every plugin gets them through IOCTL with code 2, whatever
 *   it subscribed to.
 *
 * Each is printed as one line. The XML documents arrive printed compactly on
 * one line; a few string searches are enough to summarise them.
 *
 * Written in plain C99 to show that the boundary needs nothing more.
 */
#define _POSIX_C_SOURCE 200809L /* localtime_r */

#include "examples.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

/* A payload has no terminating zero: copy it into a string of its own. */
static char* Text(const void* data, int32_t length)
{
    char* text = malloc(length > 0 ? (size_t)length + 1 : 1);
    if (!text)
        return NULL;
    if (length > 0)
        memcpy(text, data, (size_t)length);
    text[length > 0 ? length : 0] = '\0';
    return text;
}

static int Count(const char* text, const char* needle)
{
    int count = 0;
    const char* at = text;
    while ((at = strstr(at, needle)) != NULL) {
        ++count;
        at += strlen(needle);
    }
    return count;
}

/* The integer value of attribute `name` (e.g. " Time=") of the first element
 * `element` (e.g. "<Memory"), or `fallback` when there is none. */
static long Attribute(const char* text, const char* element, const char* name, long fallback)
{
    const char* start = strstr(text, element);
    const char* end = start ? strchr(start, '>') : NULL;
    const char* at = start ? strstr(start, name) : NULL;
    if (!at || (end && at > end))
        return fallback;
    at += strlen(name);
    return *at == '"' ? strtol(at + 1, NULL, 10) : fallback;
}

static void SummariseXml(const char* xml)
{
    if (strstr(xml, "<Modules>")) {
        /* Loaded plugins carry load and open times; libraries that failed
         * to load are listed as modules of their own. */
        Say("[core] status report: %d plugins, %d not loaded", Count(xml, " LoadTime="),
            Count(xml, "Version=\"not loaded\""));
    } else if (strstr(xml, "<Memory") && strstr(xml, " Time=")) {
        char clock[16] = "?";
        const time_t when = (time_t)Attribute(xml, "<Memory", " Time=", 0);
        struct tm local;
        if (localtime_r(&when, &local))
            strftime(clock, sizeof clock, "%H:%M:%S", &local);
        Say("[core] memory alarm: throttling %ld at %s", Attribute(xml, "<Memory", " Throttling=", -1), clock);
    } else if (strstr(xml, "<Memory")) {
        Say("[core] config: throttling %s", Attribute(xml, "<Memory", " Throttling=", 1) ? "on" : "off");
    } else {
        Say("[broadcast] %d bytes", (int)strlen(xml));
    }
}

PI_ENTRY(Load)
{
    _PILoadOut* self = (_PILoadOut*)out;
    self->id = CONSOLE_LOG_ID;
    /* A mask holds every bit of the identifiers it takes, in queued form. */
    self->eventMasks[6] = PI_QUEUED_FORM(EVENT_ID_LOG);
    self->eventMasks[2] = PI_QUEUED_FORM(EVENT_ID_XML);
    self->acceptsWrite = 1;
    return 0;
}

PI_ENTRY(Write)
{
    const _PIWriteIn* event = (const _PIWriteIn*)in;
    char* text = Text(event->data, event->length);
    if (!text)
        return 0;
    if (event->eventId == EVENT_ID_LOG)
        Say("[core] %s", text);
    else if (event->eventId == EVENT_ID_XML)
        SummariseXml(text);
    free(text);
    return 0;
}

PI_ENTRY(IOCTL)
{
    const _PIIoctlIn* call = (const _PIIoctlIn*)in;
    char* text;
    /* Broadcasts of other plugins arrive here too; the core's are XML. */
    if (call->code != IOCTL_BROADCAST)
        return 0;
    text = Text(call->block.data, call->block.length);
    if (text)
        SummariseXml(text);
    free(text);
    return 0;
}
