/*
 * Tests the e-mail address item and list. SetText splits one address text into Address and Name,
 * and Text() builds the text back from those two fields. Assign copies one item into another and
 * raises EConvertError for any other class. TIdEMailAddressList splits a comma-separated text into
 * items, each parsed as one item's text, and reports bad indexes with EListError. The tables pin
 * the parsing rules through the values each case expects.
 */
#include "message/email_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/exception.h"
#include "platform/rtl/strings.h"

namespace {

// text is the input; address and name are the fields expected after SetText; textBack is what
// Text() must then return.
struct ParseCase {
  std::string text;
  const char* address;
  const char* name;
  const char* textBack;
};

// The rows show the rules. A final '>' puts the address between the first '<' and that '>', so
// "a<b <box1>" gives address "b <box1". A final ')' makes the text in parentheses the name. Any
// other last character, a trailing blank included, makes the whole text the address. A '>' or ')'
// without its opening bracket leaves both fields empty. Only a matching pair of quotes around the
// name is removed.
TEST(EMailAddressItemText, ParsesByLastCharacterAndFirstBracket) {
  const ParseCase cases[] = {
      {"box1", "box1", "", "box1"},
      {"Bob <box1>", "box1", "Bob", "Bob <box1>"},
      {"<box1>", "box1", "", "box1"},
      {"Bob <>", "", "Bob", "Bob <>"},
      {"  Bob   <  box1  >", "box1", "Bob", "Bob <box1>"},
      {"\"Doe, John\" <box1>", "box1", "Doe, John", "Doe, John <box1>"},
      {"'Bob' <box1>", "box1", "Bob", "Bob <box1>"},
      {"\"'Bob'\" <box1>", "box1", "Bob", "Bob <box1>"},
      {"\"Bob <box1>", "box1", "\"Bob", "\"Bob <box1>"},
      {"\"Bob' <box1>", "box1", "\"Bob'", "\"Bob' <box1>"},
      {"\" Bob \" <box1>", "box1", " Bob ", " Bob  <box1>"},
      {"\"\" <box1>", "box1", "", "box1"},
      {"\" <box1>", "box1", "\"", "\" <box1>"},
      {"box1 (Bob Smith)", "box1", "Bob Smith", "Bob Smith <box1>"},
      {"box1 ('Bob')", "box1", "Bob", "Bob <box1>"},
      {"Bob <box1> (work)", "Bob <box1>", "work", "work <Bob <box1>>"},
      {"a<b <box1>", "b <box1", "a", "a <b <box1>"},
      {"Bob box1>", "", "", ""},
      {"box1 Bob)", "", "", ""},
      {" box1 ", " box1 ", "", " box1 "},
      {"Bob <box1> ", "Bob <box1> ", "", "Bob <box1> "},
      {"BOX1 <box1>", "box1", "BOX1", "box1"},
      {"box1 <box1>", "box1", "box1", "box1 <box1>"},
      {"", "", "", ""},
      {std::string("\xC5se <box1>"), "box1", "\xC5se", "\xC5se <box1>"},
  };
  for (const auto& c : cases) {
    TIdEMailAddressItem item;
    // Both fields start with values that no row expects, so a row fails if SetText leaves either
    // field untouched; the empty input must clear both.
    item.Name = "old name";
    item.Address = "old address";
    item.SetText(c.text);
    EXPECT_EQ(item.Address, c.address) << c.text;
    EXPECT_EQ(item.Name, c.name) << c.text;
    EXPECT_EQ(item.Text(), c.textBack) << c.text;
  }
}

// Text() alone: the address by itself when the name is empty, "Name <address>" otherwise and "Name
// <>" when the address is empty. The last row shows that a name with commas or quotes gets no
// quoting added.
TEST(EMailAddressItemText, ComposesFromFields) {
  const struct {
    const char* name;
    const char* address;
    const char* text;
  } cases[] = {
      {"", "box1", "box1"},
      {"Bob", "box1", "Bob <box1>"},
      {"BOX1", "box1", "box1"},
      {"box1", "box1", "box1 <box1>"},
      {"Bob", "", "Bob <>"},
      {"", "", ""},
      {"Doe, \"J\"", "b", "Doe, \"J\" <b>"},
  };
  for (const auto& c : cases) {
    TIdEMailAddressItem item;
    item.Name = c.name;
    item.Address = c.address;
    EXPECT_EQ(item.Text(), c.text) << c.name << " / " << c.address;
  }
}

TEST(EMailAddressItemAssign, CopiesFromAnItemAndRefusesOtherClasses) {
  TIdEMailAddressItem source;
  source.SetText("Bob <box1>");
  TIdEMailAddressItem target;
  // Assign takes a pointer to the base type; a TIdEMailAddressItem source has both of its fields
  // copied.
  target.Assign(&source);
  EXPECT_EQ(target.Address, "box1");
  EXPECT_EQ(target.Name, "Bob");

  TStringList lines;
  try {
    target.Assign(&lines);
    // This line is reached only if Assign did not throw for a TStringList.
    FAIL() << "assigning a string list to an address item must fail";
  } catch (const EConvertError& e) {
    // The message names the source class and the target class.
    EXPECT_EQ(e.Message(), "Cannot assign a TStringList to a TIdEMailAddressItem");
  }
  // The failed Assign leaves the fields copied before it in place.
  EXPECT_EQ(target.Text(), "Bob <box1>");
}

// Collects Text() of each item in index order, so a list can be compared with one vector.
std::vector<std::string> Texts(const TIdEMailAddressList& list) {
  std::vector<std::string> texts;
  for (int i = 0; i < list.Count(); ++i) texts.push_back(list.Items(i)->Text());
  return texts;
}

// Commas split the list except inside the first quoted stretch. In the sixth row, the comma inside
// the second pair of quotes still splits. Empty and blank-only pieces are dropped, and each piece
// is trimmed and parsed as one item, so "box2 (Ann)" comes back as "Ann <box2>". An unclosed quote
// protects every comma to the end.
TEST(EMailAddressList, ParseAddressListSplitsAtCommasOutsideTheFirstQuotes) {
  const struct {
    std::string text;
    std::vector<std::string> texts;
  } cases[] = {
      {"box1, \"Doe, John\" <box2>", {"box1", "Doe, John <box2>"}},
      {"box1,,box2,", {"box1", "box2"}},
      {"", {}},
      {",", {}},
      {" , \t, ", {}},
      {"\"a\" \"b, c\" <box1>", {"\"a\" \"b", "c\" <box1>"}},
      {"\"x,y\",z", {"\"x,y\"", "z"}},
      {" box1 ", {"box1"}},
      {"Bob <box1>, box2 (Ann), <box3>", {"Bob <box1>", "Ann <box2>", "box3"}},
      {"\"unclosed, quote <box1>", {"\"unclosed, quote <box1>"}},
  };
  TPersistent owner;
  TIdEMailAddressList list(&owner);
  // GetOwner returns the TPersistent given to the constructor.
  EXPECT_EQ(list.GetOwner(), &owner);
  for (const auto& c : cases) {
    // A stale entry is added before each parse; the expected vectors lack it, so ParseAddressList
    // must empty the list first.
    list.Add()->SetText("stale <entry>");
    list.ParseAddressList(c.text);
    EXPECT_EQ(Texts(list), c.texts) << c.text;
  }
}

TEST(EMailAddressList, AddItemsAndIndexErrors) {
  TIdEMailAddressList list(nullptr);
  TIdEMailAddressItem* first = list.Add();
  first->Address = "box1";
  list.Add()->Address = "box2";
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Items(0), first);
  EXPECT_EQ(list.Items(1)->Address, "box2");
  // Each item added to the list points back to that list through Collection().
  EXPECT_EQ(first->Collection(), &list);
  // -1 and Count(), here 2, are the nearest indexes outside 0 to Count() - 1. Each must raise
  // EListError with the bad index in its message.
  for (int bad : {-1, 2}) {
    try {
      list.Items(bad);
      FAIL() << bad;
    } catch (const EListError& e) {
      EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(bad) + ")");
    }
  }
  // Clear removes every item, so Count() drops to 0.
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
