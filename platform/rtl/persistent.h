#pragma once

#include <string>

// Base of objects that can copy one another's state with Assign.
class TPersistent {
 public:
  virtual ~TPersistent() = default;
  virtual std::string ClassName() const { return "TPersistent"; }

  // Copies the state of `source`. The default asks the source to AssignTo
  // this object, and that fails with EConvertError
  // "Cannot assign a <source class> to a <this class>" (with "nil" for none).
  virtual void Assign(const TPersistent* source);

 protected:
  virtual void AssignTo(TPersistent* dest) const;
  [[noreturn]] void AssignError(const TPersistent* source) const;
};
