#pragma once

#include "net/secret_text.h"

// Keeps the process's memory, which holds passwords and tokens, out of core
// files: no core dump, and no other process of the user may read it
// (PR_SET_DUMPABLE 0). Called before the first secret is read; it lasts for
// the rest of the process.
void KeepSecretsOutOfCoreDumps();
