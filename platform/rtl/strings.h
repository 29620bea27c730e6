#pragma once

#include <string>
#include <vector>

#include "platform/rtl/persistent.h"

// An ordered list of text lines. Index errors raise EListError
// "List index out of bounds (%d)".
class TStrings : public TPersistent {
 public:
  TStrings() = default;
  ~TStrings() override = default;

  std::string ClassName() const override { return "TStrings"; }

  int Count() const { return static_cast<int>(FLines.size()); }
  const std::string& Strings(int index) const;
  const std::string& operator[](int index) const { return Strings(index); }
  virtual void Put(int index, const std::string& line);

  virtual int Add(const std::string& line);
  virtual void Insert(int index, const std::string& line);
  virtual void Delete(int index);
  virtual void Clear();
  void AddStrings(const TStrings& other);
  // Lines joined, each followed by CR LF.
  std::string Text() const;
  // Replaces the lines by `text` split at CR LF, LF or CR.
  void SetText(const std::string& text);
  // Case-sensitive search; -1 when absent.
  int IndexOf(const std::string& line) const;

  const std::vector<std::string>& Lines() const { return FLines; }

  void Assign(const TPersistent* source) override;

 protected:
  void CheckIndex(int index, bool allowEnd = false) const;
  std::vector<std::string> FLines;
};

class TStringList : public TStrings {
 public:
  std::string ClassName() const override { return "TStringList"; }
};
