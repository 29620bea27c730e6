/*
 * Implements Assign's double dispatch: the source's AssignTo gets the chance to copy into the
 * destination. By default both paths end in EConvertError naming both classes.
 */
#include "platform/rtl/persistent.h"

#include "platform/rtl/exception.h"

void TPersistent::Assign(const TPersistent* source) {
  if (source != nullptr) {
    source->AssignTo(this);
    return;
  }
  AssignError(nullptr);
}

void TPersistent::AssignTo(TPersistent* dest) const {
  dest->AssignError(this);
}

void TPersistent::AssignError(const TPersistent* source) const {
  std::string sourceName = source != nullptr ? source->ClassName() : "nil";
  throw EConvertError("Cannot assign a " + sourceName + " to a " + ClassName());
}
