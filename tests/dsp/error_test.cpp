/*
 * Holds the table of error kinds against the status, name and message functions and against the
 * way back from a status byte to a kind. The loop visits the rows of the table, so a kind without
 * a row goes unchecked. The other tests cover what no row can: the success byte, results carried
 * in std::expected, and bytes that stand for nothing.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "dsp/error.h"

namespace {

using tesk::Error;

struct ErrorRow {
  Error kind;
  std::uint8_t number;
  std::string_view name;
  std::string_view message;
};

constexpr ErrorRow ROWS[] = {
    {Error::InvalidSampleRate, 0, "InvalidSampleRate", "sample rate must be finite and positive"},
    {Error::InvalidParameter, 1, "InvalidParameter", "voice parameters must be finite"},
    {Error::StartInPast, 2, "StartInPast", "voice onset precedes the engine clock"},
    {Error::DuplicateVoice, 3, "DuplicateVoice", "voice id already exists"},
    {Error::Capacity, 4, "Capacity", "preallocated voice capacity exhausted"},
    {Error::UnknownVoice, 5, "UnknownVoice", "unknown voice id"},
    {Error::UnequalChannels, 6, "UnequalChannels", "output channels must have equal length"},
    {Error::NotPrepared, 7, "NotPrepared", "instrument waveform tables must be prepared before starting a voice"},
    {Error::PreparationAfterStart, 8, "PreparationAfterStart",
     "waveform preparation must occur before rendering starts"},
};

TEST(Error, EveryKindHasItsNumberNameAndMessage) {
  for (const ErrorRow& row : ROWS) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tesk::status(row.kind), row.number);
    EXPECT_EQ(tesk::debug_name(row.kind), row.name);
    EXPECT_EQ(tesk::message(row.kind), row.message);
    EXPECT_EQ(tesk::error_from_status(row.number), row.kind);
  }
  // These lengths are counted apart from the table, so a wording changed alike in the source and
  // in its row still fails if its length changes.
  EXPECT_EQ(tesk::message(Error::NotPrepared).size(), 67u);
  EXPECT_EQ(tesk::message(Error::PreparationAfterStart).size(), 55u);
}

TEST(Error, SuccessIs255NotZero) {
  EXPECT_EQ(tesk::STATUS_SUCCESS, 255);
  // Success maps to an empty optional, since 0 is already taken by the first kind.
  EXPECT_EQ(tesk::error_from_status(255), std::nullopt);
  EXPECT_EQ(tesk::error_from_status(0), Error::InvalidSampleRate);

  const std::expected<int, Error> good = 3;
  const std::expected<int, Error> bad = std::unexpected(Error::Capacity);
  EXPECT_EQ(tesk::status(good), 255);
  EXPECT_EQ(tesk::status(bad), 4);
  EXPECT_EQ(tesk::status(std::expected<void, Error>{}), 255);
}

TEST(ErrorDeathTest, StatusBytesBetweenKindsAndSuccessNeverOccur) {
  // 9 and 254 are the two edges of the gap between the last kind, 8, and success, 255; a kind
  // numbered 9 would move the lower edge.
  EXPECT_DEATH(tesk::error_from_status(9), "internal error");
  EXPECT_DEATH(tesk::error_from_status(254), "internal error");
}

}  // namespace
