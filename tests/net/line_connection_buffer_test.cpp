/*
 * Tests TIdBuffer, a byte buffer that can drop bytes from its front and also acts as a stream with
 * a size and a position.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/line_connection.h"

namespace {

TEST(IdBuffer, RemoveFrontKeepsTheRestInOrderThroughManyAppends) {
  // Appending and consuming in uneven steps makes the buffer both grow and move
  // its content to the front; a plain string shows what it must hold.
  TIdBuffer buffer;
  std::string expected;
  unsigned seed = 7;
  // 2000 rounds of appends of up to 699 bytes and removals of up to everything held, with a
  // std::string model kept in step.
  for (int round = 0; round < 2000; ++round) {
    std::string chunk;
    // Unsigned arithmetic wraps, so this linear congruential step gives the same sequence on every
    // run.
    seed = seed * 1103515245 + 12345;
    size_t size = seed % 700;
    for (size_t i = 0; i < size; ++i) chunk += static_cast<char>('a' + (round + i) % 26);
    buffer.Append(chunk.data(), chunk.size());
    expected += chunk;
    seed = seed * 1103515245 + 12345;
    size_t take = seed % (expected.size() + 1);
    buffer.RemoveFront(static_cast<int64_t>(take));
    expected.erase(0, take);
    ASSERT_EQ(buffer.Size(), static_cast<int64_t>(expected.size())) << round;
    ASSERT_EQ(buffer.ToString(), expected) << round;
  }
}

// An overlong RemoveFront throws before changing anything; removing exactly Size() bytes empties
// the buffer.
TEST(IdBuffer, RemovingMoreThanItHoldsFailsAndChangesNothing) {
  TIdBuffer buffer;
  buffer.Append("abc", 3);
  EXPECT_THROW(buffer.RemoveFront(4), EIdNotEnoughDataInBuffer);
  EXPECT_EQ(buffer.ToString(), "abc");
  buffer.RemoveFront(3);
  EXPECT_EQ(buffer.Size(), 0);
}

TEST(IdBuffer, IsAStreamWithSizeAndPosition) {
  TIdBuffer buffer;
  EXPECT_EQ(buffer.Write("hello world", 11), 11);
  EXPECT_EQ(buffer.Position(), 11);
  buffer.SetPosition(6);
  char word[8] = {};
  EXPECT_EQ(buffer.Read(word, 8), 5);
  EXPECT_EQ(std::string(word), "world");
  // RemoveFront also moves the position back by the bytes removed: 11 minus 6 leaves 5.
  buffer.RemoveFront(6);
  EXPECT_EQ(buffer.ToString(), "world");
  EXPECT_EQ(buffer.Position(), 5);
  buffer.SetPosition(0);
  buffer.Write("W", 1);
  EXPECT_EQ(buffer.ToString(), "World");
  // Shrinking to 3 keeps "Wor", and the position stays at 1, just after the byte written.
  buffer.SetSize(3);
  EXPECT_EQ(buffer.ToString(), "Wor");
  EXPECT_EQ(buffer.Position(), 1);
  buffer.Clear();
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.Read(word, 1), 0);
}

}  // namespace
