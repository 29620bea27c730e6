#pragma once

#include <string_view>

#include "message/message.h"
#include "platform/rtl/strings.h"

// Reads a "Priority" or "X-Priority" value: "urgent" anywhere is mpHigh,
// "non-priority" mpLow, otherwise the leading number minus 1 in 8 bits (an
// unreadable number counts as 3). Never raises.
TIdMessagePriority ParsePriority(std::string_view text);

// Replaces the lines of `list` by the trimmed, non-empty comma-separated items
// of `text`; a comma inside the first double-quoted stretch of an item stays.
void SplitCommaList(TStrings& list, std::string_view text);
