// Direct delivery: an event from provider 0 goes at once to the Read entry of
// every subscribed plug-in, each on a detached event thread of its own.
#pragma once

#include "dvrcore_plugin.h"

class dvrcore;

// Starts one event thread per matching plug-in; the threads own their copies.
void DeliverDirectly(dvrcore& core, const _EventParmsIn& event);
