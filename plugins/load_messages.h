// The texts of the core's load refusals, printf formats taking the file name
// first. The core logs them; the inspector shows the same lines, so that an
// operator can search the log for what the inspector said.
#pragma once

// A library the loader could not open: the file name and the loader's text.
#define DVRCORE_MSG_CANNOT_OPEN "Core: Failed to load plugin '%s': %s"
// A library without a Load entry.
#define DVRCORE_MSG_MISSING_LOAD "Core: Failed to load plugin: %s (missing symbol)"
// Load's result and the error it reported, when either is not 0.
#define DVRCORE_MSG_LOAD_FAILED "plugin %s load returned %d error %d"
// An identity already loaded, or the core's own (unsigned long).
#define DVRCORE_MSG_ID_TAKEN "plugin %s ID 0x%08lX already loaded"
// The line after it: who holds that identity (a loaded file, or the core).
#define DVRCORE_MSG_ID_HELD_BY_PLUGIN "plugin %s: ID 0x%08lX is held by the loaded plugin %s"
#define DVRCORE_MSG_ID_HELD_BY_CORE "plugin %s: ID 0x%08lX is the core's own"
#define DVRCORE_MSG_ID_HELD_BY_PROVIDER "plugin %s: ID 0x%08lX is held by provider %s"
// A slot index above 255 (unsigned long identity).
#define DVRCORE_MSG_SLOT_TOO_HIGH                                                                  \
    "plugin %s ID 0x%08lX exceeds the log level array size, set LogLevelArraySize to 0xfff"
// A file that fails the trust rules, with the reason.
#define DVRCORE_MSG_UNTRUSTED "plugin %s refused: %s"
// A trusted file with a group-writable path on the way: the path and the group.
#define DVRCORE_MSG_GROUP_WRITABLE "plugin %s: %s is writable by group %u"
