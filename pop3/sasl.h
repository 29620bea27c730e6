#pragma once

// The SASL texts moved below the protocols, which both sign in with them.
#include "net/sasl.h"
