// Exit statuses of varidaroza-inspect.
#ifndef TOOLS_INSPECT_EXIT_STATUS_H
#define TOOLS_INSPECT_EXIT_STATUS_H

enum ExitStatus {
    kAccepted = 0, // the service would load the plugin (warnings may have been printed); --exercise: none broken
    kRefused = 1,  // the service would refuse the library
    kFailed = 2,   // wrong command line, or the inspection itself could not run
    kCrashed = 3,  // the plugin killed or ended the process it was loaded in
    kHung = 4,     // a call into the plugin outlasted the time limit
    kBroken = 5,   // --exercise: the plugin broke an obligation
};

#endif
