/*
 * Exercises the runtime-library layer through its public calls. It covers integer parsing and its
 * error text, byte-wise trimming and case mapping, TStringList editing and line splitting, and
 * cross-class Assign errors. It also covers TMemoryStream position and size, TComponent ownership
 * with removal notices, and TCollection item ownership and copying. Failures are checked by
 * exception type and exact message.
 */
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "platform/rtl/collection.h"
#include "platform/rtl/component.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/memory_stream.h"
#include "platform/rtl/strings.h"
#include "platform/rtl/text.h"

namespace {

struct IntCase {
  const char* text;
  std::optional<int> value;  // nullopt: not an integer
};

class StrToIntTest : public testing::TestWithParam<IntCase> {};

// With a value, both parsers must agree on it. Without one, StrToInt must throw EConvertError
// quoting the text, while StrToIntDef returns the -99 default instead of throwing.
TEST_P(StrToIntTest, ConvertsOrRaises) {
  const IntCase& c = GetParam();
  if (c.value) {
    EXPECT_EQ(StrToInt(c.text), *c.value);
    EXPECT_EQ(StrToIntDef(c.text, -99), *c.value);
  } else {
    try {
      StrToInt(c.text);
      FAIL() << "no failure for '" << c.text << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("'") + c.text + "' is not a valid integer value");
    }
    EXPECT_EQ(StrToIntDef(c.text, -99), -99);
  }
}

// Leading blanks and one sign are accepted, and '$', 'x' and '0x' mark hexadecimal, so "-$10" is
// -16 and "x1f" is 31. One past INT_MAX, a trailing blank, a leading tab and a doubled sign all
// fail.
INSTANTIATE_TEST_SUITE_P(Table, StrToIntTest,
                         testing::Values(IntCase{"2", 2}, IntCase{"  42", 42}, IntCase{"-1", -1},
                                         IntCase{"+7", 7}, IntCase{"$A", 10}, IntCase{"x1f", 31},
                                         IntCase{"0x10", 16}, IntCase{"-$10", -16},
                                         IntCase{"2147483647", INT_MAX}, IntCase{"-2147483648", INT_MIN},
                                         IntCase{"2147483648", std::nullopt}, IntCase{"", std::nullopt},
                                         IntCase{" ", std::nullopt}, IntCase{"12 ", std::nullopt},
                                         IntCase{"1a", std::nullopt}, IntCase{"$", std::nullopt},
                                         IntCase{"\t5", std::nullopt}, IntCase{"--1", std::nullopt}));

TEST(TextTest, TrimRemovesControlBytesAndBlanksOnly) {
  // The explicit length keeps the leading control byte in the string. Trim drops it along with the
  // tab, CR and LF but keeps the inner blank, and case mapping changes only the ASCII letters.
  EXPECT_EQ(Trim(std::string("\x01 \t a b \r\n", 10)), "a b");
  EXPECT_EQ(Trim(std::string("\0x\0", 3)), "x");
  EXPECT_EQ(TrimLeft("  a "), "a ");
  EXPECT_EQ(TrimRight("  a "), "  a");
  EXPECT_EQ(Trim("\xA0x\xA0"), "\xA0x\xA0");  // a non-breaking space is text
  EXPECT_EQ(UpperCase("abz\xE5"), "ABZ\xE5");
  EXPECT_EQ(LowerCase("ABZ\xC5"), "abz\xC5");
}

// Traced: [b], then [a b], [a b c], [a c], [a C]. Text ends every line with CRLF, the last
// included, and IndexOf compares case-sensitively.
TEST(StringListTest, EditsAndIndexErrors) {
  TStringList list;
  list.Add("b");
  list.Insert(0, "a");
  list.Add("c");
  list.Delete(1);
  list.Put(1, "C");
  EXPECT_EQ(list.Text(), "a\r\nC\r\n");
  EXPECT_EQ(list.IndexOf("C"), 1);
  EXPECT_EQ(list.IndexOf("c"), -1);
  try {
    list.Strings(2);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (2)");
  }
  // With two entries, Insert at 3 is past the end and Delete at -1 is below it, so both throw.
  EXPECT_THROW(list.Insert(3, "x"), EListError);
  EXPECT_THROW(list.Delete(-1), EListError);
  list.SetText("x\r\ny\nz\r");
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[2], "z");
}

TEST(PersistentTest, AssignAcrossClassesFailsWithBothNames) {
  TStringList list;
  TPersistent plain;
  try {
    // The message names the source class, or nil for a null source, and then the target class.
    list.Assign(&plain);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TPersistent to a TStringList");
  }
  try {
    list.Assign(nullptr);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a nil to a TStringList");
  }
}

TEST(MemoryStreamTest, WriteSeekReadAndResize) {
  TMemoryStream s;
  s.Write("hello", 5);
  s.Write(" world", 6);
  EXPECT_EQ(s.Size(), 11);
  s.SetPosition(6);
  char buf[16] = {};
  // From position 6 only five bytes remain, so Read returns 5; buf was zeroed, so the result is a
  // terminated string.
  EXPECT_EQ(s.Read(buf, 16), 5);
  EXPECT_STREQ(buf, "world");
  // Shrinking below the position pulls the position back to the new size, so a further read
  // returns 0.
  s.SetSize(5);
  EXPECT_EQ(s.Position(), 5);
  EXPECT_EQ(s.ToString(), "hello");
  EXPECT_EQ(s.Read(buf, 1), 0);
}

class Recorder : public TComponent {
 public:
  using TComponent::TComponent;
  ~Recorder() override { (*log) += "~" + Name + ";"; }
  void Notification(TComponent* c, TOperation op) override {
    // Only the removal of the watched component counts, and the pointer is cleared so it is never
    // used after a is gone.
    if (op == opRemove && c == watched) {
      watched = nullptr;
      (*log) += Name + " saw removal;";
    }
  }
  std::string* log = nullptr;
  TComponent* watched = nullptr;
};

TEST(ComponentTest, OwnerDestroysOwnedAndNotifiesWatchers) {
  std::string log;
  auto* owner = new Recorder(nullptr);
  owner->Name = "owner";
  owner->log = &log;
  auto* a = new Recorder(owner);
  a->Name = "a";
  a->log = &log;
  auto* b = new Recorder(owner);
  b->Name = "b";
  b->log = &log;
  Recorder watcher(nullptr);
  watcher.Name = "w";
  watcher.log = &log;
  watcher.watched = a;
  watcher.FreeNotification(a);
  EXPECT_EQ(owner->ComponentCount(), 2);

  delete b;  // destroyed on its own: leaves its owner's list
  EXPECT_EQ(owner->ComponentCount(), 1);
  // The expected log has ~owner before ~a. Recorder's destructor body runs before the base
  // TComponent destructor, which destroys the remaining owned component a, and that destruction
  // tells w.
  delete owner;
  EXPECT_EQ(watcher.watched, nullptr);
  EXPECT_EQ(log, "~b;~owner;~a;w saw removal;");
}

TEST(ComponentTest, LoadingState) {
  TComponent c;
  c.BeginLoading();
  EXPECT_TRUE(c.HasState(csLoading));
  c.Loaded();
  EXPECT_FALSE(c.HasState(csLoading));
}

class NamedItem : public TCollectionItem {
 public:
  using TCollectionItem::TCollectionItem;
  std::string ClassName() const override { return "NamedItem"; }
  void Assign(const TPersistent* source) override {
    if (auto* other = dynamic_cast<const NamedItem*>(source)) {
      name = other->name;
      return;
    }
    TCollectionItem::Assign(source);
  }
  std::string name;
};

TEST(CollectionTest, OwnsItemsAndCopiesThem) {
  TStringList owner;
  TOwnedCollection c(&owner, [](TCollection* col) { return new NamedItem(col); });
  EXPECT_EQ(c.GetOwner(), &owner);
  static_cast<NamedItem*>(c.Add())->name = "x";
  static_cast<NamedItem*>(c.Add())->name = "z";
  // Insert(1) lands between x and z and shifts z to index 2, giving x, y, z.
  static_cast<NamedItem*>(c.Insert(1))->name = "y";
  EXPECT_EQ(c.Items(1)->Index(), 1);
  EXPECT_EQ(static_cast<NamedItem*>(c.Items(1))->name, "y");
  try {
    c.Items(3);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (3)");
  }

  TCollection copy([](TCollection* col) { return new NamedItem(col); });
  // Assign builds new items through copy's factory and copies each name, so the copy holds three
  // NamedItems in the same order.
  copy.Assign(&c);
  ASSERT_EQ(copy.Count(), 3);
  EXPECT_EQ(static_cast<NamedItem*>(copy.Items(2))->name, "z");

  delete c.Items(0);  // an item destroyed on its own leaves the collection
  EXPECT_EQ(c.Count(), 2);
  // After a left on its own, the collection is [y z], and Delete(0) removes y.
  c.Delete(0);
  EXPECT_EQ(static_cast<NamedItem*>(c.Items(0))->name, "z");
  c.Clear();
  EXPECT_EQ(c.Count(), 0);
}

}  // namespace
