// The Wireshark dissector read by real tshark, on captures written by the
// capture library from known telegram streams: every telegram type on both
// models, the operand each start address means, the links between requests
// and replies, and the attempt numbers of repeated requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture_file.h"
#include "tests/capture/tshark.h"
#include "testsupport/tool_run.h"

namespace tavro::test {
namespace {

using Bytes = std::vector<uint8_t>;
using capture::Direction;
using capture::Framing;

// The dissector's type numbers (sucoma.type), as filters use them.
constexpr const char* kReadRequest = "1";
constexpr const char* kWriteRequest = "2";
constexpr const char* kData = "3";
constexpr const char* kResponse = "4";
constexpr const char* kAcknowledgement = "5";
constexpr const char* kConfirmation = "6";
constexpr const char* kRefusal = "7";
constexpr const char* kNoise = "8";

const std::vector<std::string> kFields = {
    "frame.number",      "sucoma.dir",         "sucoma.type",       "sucoma.plc",
    "sucoma.start",      "sucoma.end",         "sucoma.len",        "sucoma.data",
    "sucoma.value",      "sucoma.lrc",         "sucoma.lrc.status", "sucoma.operand",
    "sucoma.ack",        "sucoma.noise",       "sucoma.attempt",    "sucoma.previous_attempt",
    "sucoma.request_in", "sucoma.response_in", "sucoma.time",       "sucoma.write_in",
    "sucoma.data_in",    "_ws.expert.message", "_ws.col.Info"};

// XOR of every byte after the first, so the leading byte never enters the check. For example, the
// data telegram 0c 02 14 02 12 34 gives 02^14^02^12^34 = 0x32.
uint8_t BlockCheck(const Bytes& frame) {
  uint8_t check = 0;
  for (size_t i = 1; i < frame.size(); ++i) check ^= frame[i];
  return check;
}

// The check covers the frame exactly as given, so any byte changed afterwards makes it wrong.
// WithBadCheck relies on this.
Bytes Checked(Bytes frame) {
  frame.push_back(BlockCheck(frame));
  return frame;
}

// Seven bytes plus the check, ending in the big-endian start and inclusive end address. Start
// 0x3018 with length 2 gives end 0x3019. The sum is cut to 16 bits by the cast, so a range past
// 0xffff wraps.
Bytes Request(uint8_t plc, uint8_t code, uint16_t start, size_t length) {
  const auto end = static_cast<uint16_t>(start + length - 1);
  return Checked({0x0C, plc, code, static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
                  static_cast<uint8_t>(end >> 8), static_cast<uint8_t>(end)});
}

Bytes ReadRequest(uint8_t plc, uint16_t start, size_t length) { return Request(plc, 0x82, start, length); }
Bytes WriteRequest(uint8_t plc, uint16_t start, size_t length) { return Request(plc, 0x83, start, length); }

// A data telegram and a response telegram have the same layout.
Bytes DataTelegram(uint8_t plc, const Bytes& data) {
  // The fourth byte is the data count, taken modulo 256 by the cast. The data bytes follow, and
  // Checked appends the block check.
  Bytes frame = {0x0C, plc, 0x14, static_cast<uint8_t>(data.size())};
  frame.insert(frame.end(), data.begin(), data.end());
  return Checked(frame);
}

// Flipping every bit of the check byte guarantees a mismatch: a correct 0x32 becomes 0xcd, the
// pair the bad-check test expects.
Bytes WithBadCheck(Bytes telegram) {
  telegram.back() ^= 0xFF;
  return telegram;
}

// A single byte with no block check, the form every one-byte reply takes in these tests.
const Bytes kAck = {0x06};

// A line as the capture records it: each record 10 ms after the last unless
// told otherwise.
class Line {
 public:
  // EXPECT rather than ASSERT lets a failed create go on. Add then skips appending, and the
  // capture stays empty or absent.
  explicit Line(const std::string& path) : path_(path) {
    std::string error;
    file_ = capture::CaptureFile::Create(path, error);
    EXPECT_TRUE(file_) << error;
  }

  // after_ms is the gap since the previous record in either direction. Plc(..., 12) right after a
  // request puts the reply 12 ms later, which the dissector reports as sucoma.time 0.012000000.
  Line& Host(const Bytes& bytes, int after_ms = 10) {
    return Add(Direction::kToPlc, Framing::kTelegram, bytes, after_ms);
  }
  Line& Plc(const Bytes& bytes, int after_ms = 10) {
    return Add(Direction::kFromPlc, Framing::kTelegram, bytes, after_ms);
  }
  Line& Noise(Direction direction, const Bytes& bytes, int after_ms = 10) {
    return Add(direction, Framing::kNoTelegram, bytes, after_ms);
  }

  // Resetting file_ ends the capture before tshark opens the path. Records added afterwards are
  // dropped, because Add finds file_ null.
  std::vector<DissectedFrame> Dissected() {
    file_.reset();
    return Dissect(path_, kFields);
  }

 private:
  // The clock advances before each append, so the first record lies after_ms past the base time.
  // The clock moves even when nothing is written.
  Line& Add(Direction direction, Framing framing, const Bytes& bytes, int after_ms) {
    time_us_ += int64_t{after_ms} * 1000;
    if (file_) file_->Append({time_us_, direction, framing, bytes});
    return *this;
  }

  std::string path_;
  std::unique_ptr<capture::CaptureFile> file_;
  // Base time in microseconds. The tests check only differences between records, never this
  // absolute value.
  int64_t time_us_ = int64_t{1700000000} * 1000000;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// File() paths come from TsharkTest, and each test writes its own capture through it.
class DissectorTest : public TsharkTest {};

// One read and one write of the same operand, as the driver makes them.
struct Exchange {
  const char* name;
  uint8_t plc;
  uint16_t start;
  Bytes data;           // in telegram order
  const char* operand;  // "" where the address lies outside every area
  const char* value;    // "" for a block, or where no operand says how to read the bytes
};

// Start addresses are raw, and the operand column is the per-model mapping the dissector must
// apply: MW12 is 0x3018 on PS32 but 0x4098 on PS306. PS32 word bytes 12 34 and PS306 bytes 34 12
// both read 4660 (0x1234). PS32's high byte sits at 0x3018 and PS306's at 0x4099.
const Exchange kExchanges[] = {
    {"PS32 word", 0x02, 0x3018, {0x12, 0x34}, "MW12", "4660"},
    {"PS306 word", 0x03, 0x4098, {0x34, 0x12}, "MW12", "4660"},
    {"PS32 high byte", 0x02, 0x3018, {0xAB}, "MB12.8", "171"},
    {"PS32 low byte", 0x02, 0x3019, {0xAB}, "MB12.0", "171"},
    {"PS306 high byte", 0x03, 0x4099, {0xAB}, "MB12.8", "171"},
    {"PS32 input word", 0x02, 0x6000, {0x00, 0x05}, "IW0", "5"},
    {"PS32 output byte", 0x02, 0x608A, {0x01}, "QB5.8", "1"},
    {"PS32 last marker word", 0x02, 0x4FFE, {0x00, 0x01}, "MW4095", "1"},
    {"PS306 input byte", 0x03, 0x4001, {0x07}, "IB0.8", "7"},
    {"PS306 last low marker", 0x03, 0x4179, {0x07}, "MB124.8", "7"},
    {"PS306 first high marker", 0x03, 0x4200, {0x01, 0x00}, "MW125", "1"},
    {"PS306 last output byte", 0x03, 0x41FF, {0x80}, "QB63.8", "128"},
    {"PS306 last marker word", 0x03, 0x51FE, {0x01, 0x00}, "MW2172", "1"},
    {"PS306 word block", 0x03, 0x4148, Bytes(16, 0x11), "MW100", ""},
    {"PS306 odd byte block", 0x03, 0x4149, Bytes(3, 0x22), "MB100.8", ""},
    {"PS306 memory gap", 0x03, 0x417A, {0x00}, "", ""},
};

// Lower-case hex bytes joined by single spaces, as tshark prints the byte fields; 12 34 gives "12
// 34". Each cell holds three characters plus the terminator.
std::string HexText(const Bytes& bytes) {
  std::string text;
  char cell[4];
  for (const uint8_t byte : bytes) {
    std::snprintf(cell, sizeof cell, text.empty() ? "%02x" : " %02x", byte);
    text += cell;
  }
  return text;
}

// All exchanges in one capture, six frames each.
TEST_F(DissectorTest, EveryTelegramOfAReadAndAWriteOnEachModel) {
  // All exchanges share one capture, so request and reply matching must hold across consecutive
  // exchanges, not just at the start of a file.
  Line line(File("exchanges.pcap"));
  for (const Exchange& x : kExchanges) {
    // Six records per exchange: a read request and its reply 12 ms later, a write request
    // acknowledged after 3 ms, and data confirmed after 4 ms. These delays reappear as the time
    // column of expected.
    line.Host(ReadRequest(x.plc, x.start, x.data.size()))
        .Plc(DataTelegram(x.plc, x.data), 12)
        .Host(WriteRequest(x.plc, x.start, x.data.size()))
        .Plc(kAck, 3)
        .Host(DataTelegram(x.plc, x.data))
        .Plc(kAck, 4);
  }
  const auto frames = line.Dissected();
  // Frames are indexed below as six per exchange, so a record split or merged by the dissector
  // would shift every later index.
  ASSERT_EQ(frames.size(), 6 * std::size(kExchanges));

  // One row per position within an exchange. request_in and response_in are relative offsets, and
  // frame_text turns them into absolute frame numbers.
  struct Expected {
    const char* dir;
    const char* type;
    int request_in;   // frames back, 0 for none
    int response_in;  // frames ahead, 0 for none
    const char* time;
  };
  const Expected expected[] = {
      {"0", kReadRequest, 0, 1, ""},  {"1", kResponse, 1, 0, "0.012000000"},
      {"0", kWriteRequest, 0, 1, ""}, {"1", kAcknowledgement, 1, 0, "0.003000000"},
      {"0", kData, 0, 1, ""},         {"1", kConfirmation, 1, 0, "0.004000000"},
  };
  // tshark numbers frames from 1, so position i of exchange n is frame 6n+i+1. An offset of 0
  // means the field must be absent, read as "". For n=0, the reply at i=1 expects request_in 2-1 =
  // "1".
  const auto frame_text = [](size_t number, int offset) {
    return offset == 0 ? std::string() : std::to_string(static_cast<int>(number) + offset);
  };
  for (size_t n = 0; n < std::size(kExchanges); ++n) {
    const Exchange& x = kExchanges[n];
    SCOPED_TRACE(x.name);
    char start[8];
    char end[8];
    std::snprintf(start, sizeof start, "0x%04x", x.start);
    // The inclusive end as Request encodes it: 0x4148 with 16 bytes gives 0x4157.
    std::snprintf(end, sizeof end, "0x%04x", static_cast<unsigned>(x.start + x.data.size() - 1));
    const std::string length = std::to_string(x.data.size());
    const DissectedFrame* exchange = &frames[6 * n];
    for (size_t i = 0; i < 6; ++i) {
      const DissectedFrame& frame = exchange[i];
      const size_t number = 6 * n + i + 1;
      SCOPED_TRACE("frame " + std::to_string(number) + ": " + frame["_ws.col.Info"]);
      EXPECT_EQ(frame["sucoma.dir"], expected[i].dir);
      EXPECT_EQ(frame["sucoma.type"], expected[i].type);
      // Only plc 0x02 and 0x03 occur in kExchanges, so two cases cover every row.
      EXPECT_EQ(frame["sucoma.plc"], x.plc == 0x02 ? "0x02" : "0x03");
      EXPECT_EQ(frame["sucoma.start"], start);
      EXPECT_EQ(frame["sucoma.end"], end);
      EXPECT_EQ(frame["sucoma.operand"], x.operand);
      EXPECT_EQ(frame["sucoma.request_in"], frame_text(number, -expected[i].request_in));
      EXPECT_EQ(frame["sucoma.response_in"], frame_text(number, expected[i].response_in));
      EXPECT_EQ(frame["sucoma.time"], expected[i].time);
      // Nothing in this capture is repeated, so every frame, replies and acknowledgements
      // included, is attempt 1.
      EXPECT_EQ(frame["sucoma.attempt"], "1");
      EXPECT_EQ(frame["_ws.expert.message"], "");
    }
    // Requests carry the range, data and response telegrams the bytes.
    for (const size_t i : {0, 2}) {
      EXPECT_EQ(exchange[i]["sucoma.len"], length);
      EXPECT_EQ(exchange[i]["sucoma.lrc.status"], "1");
    }
    // Positions 1 and 4 are the read reply and the written data. Both are built by DataTelegram,
    // so the same hex, value and length checks apply.
    for (const size_t i : {1, 4}) {
      EXPECT_EQ(exchange[i]["sucoma.len"], length);
      EXPECT_EQ(exchange[i]["sucoma.data"], HexText(x.data));
      EXPECT_EQ(exchange[i]["sucoma.value"], x.value);
      EXPECT_EQ(exchange[i]["sucoma.lrc.status"], "1");
    }
    // Positions 3 and 5 are the bare acknowledgement bytes of the write.
    for (const size_t i : {3, 5}) EXPECT_EQ(exchange[i]["sucoma.ack"], "0x06");
    // The write request links forward to its data at position 4 (frame 6n+5), and the data links
    // back to the write request at position 2 (frame 6n+3).
    EXPECT_EQ(exchange[2]["sucoma.data_in"], std::to_string(6 * n + 5));
    EXPECT_EQ(exchange[4]["sucoma.write_in"], std::to_string(6 * n + 3));
    EXPECT_TRUE(Contains(exchange[0]["_ws.col.Info"], std::string("Read request ") + x.operand))
        << exchange[0]["_ws.col.Info"];
  }
}

TEST_F(DissectorTest, BadBlockCheckIsFlaggedAndTheRequestRepeated) {
  Line line(File("bad-check.pcap"));
  // A reply with a corrupted check, then the same request again and a good reply.
  line.Host(ReadRequest(0x02, 0x3018, 2))
      .Plc(WithBadCheck(DataTelegram(0x02, {0x12, 0x34})))
      .Host(ReadRequest(0x02, 0x3018, 2))
      .Plc(DataTelegram(0x02, {0x12, 0x34}));
  const auto frames = line.Dissected();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1]["sucoma.type"], kResponse);
  // 0xcd is the correct check 0x32 with every bit flipped by WithBadCheck.
  EXPECT_EQ(frames[1]["sucoma.lrc"], "0xcd");
  EXPECT_EQ(frames[1]["sucoma.lrc.status"], "0");
  EXPECT_EQ(frames[1]["_ws.expert.message"], "Bad block check: 0xcd, computed 0x32");
  EXPECT_TRUE(Contains(frames[1]["_ws.col.Info"], "[bad block check]"));
  // The bad reply is still matched to its request, but the exchange fails. That failure is what
  // makes the identical request at frame 3 a second attempt.
  EXPECT_EQ(frames[1]["sucoma.request_in"], "1");
  EXPECT_EQ(frames[2]["sucoma.attempt"], "2");
  EXPECT_EQ(frames[2]["sucoma.previous_attempt"], "1");
  EXPECT_EQ(frames[2]["_ws.expert.message"], "Repeated request: attempt 2");
  EXPECT_EQ(frames[3]["sucoma.lrc.status"], "1");
  // The good reply inherits the attempt number of the request it answers.
  EXPECT_EQ(frames[3]["sucoma.attempt"], "2");
  EXPECT_EQ(frames[3]["sucoma.request_in"], "3");
}

// The response has the length the request asks for, and a good block check,
// but announces three data bytes where two were asked for.
TEST_F(DissectorTest, AWrongDataLengthFailsTheExchange) {
  Line line(File("bad-length.pcap"));
  // Seven bytes, like a correct two-byte reply, and a valid check, but the count byte says 3 while
  // two data bytes follow. Only the length rule can flag it.
  line.Host(ReadRequest(0x02, 0x3018, 2))
      .Plc(Checked({0x0C, 0x02, 0x14, 0x03, 0x12, 0x34}))
      .Host(ReadRequest(0x02, 0x3018, 2))
      .Plc(DataTelegram(0x02, {0x12, 0x34}));
  const auto frames = line.Dissected();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1]["sucoma.type"], kResponse);
  EXPECT_EQ(frames[1]["sucoma.len"], "3");
  EXPECT_EQ(frames[1]["sucoma.lrc.status"], "1");
  EXPECT_EQ(frames[1]["_ws.expert.message"], "Data length 3, the request asked for 2");
  EXPECT_EQ(frames[2]["sucoma.attempt"], "2");
  EXPECT_EQ(frames[3]["_ws.expert.message"], "");
}

TEST_F(DissectorTest, LostReplyAndItsRetry) {
  Line line(File("lost.pcap"));
  // The first request gets no reply. The repeat comes 1000 ms later, and its reply 15 ms after
  // that.
  line.Host(ReadRequest(0x03, 0x4098, 2))
      .Host(ReadRequest(0x03, 0x4098, 2), 1000)
      .Plc(DataTelegram(0x03, {0x34, 0x12}), 15);
  const auto frames = line.Dissected();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["sucoma.response_in"], "");
  EXPECT_EQ(frames[0]["_ws.expert.message"], "No reply to this telegram");
  EXPECT_TRUE(Contains(frames[0]["_ws.col.Info"], "[no reply]"));
  EXPECT_EQ(frames[1]["sucoma.attempt"], "2");
  EXPECT_EQ(frames[1]["sucoma.previous_attempt"], "1");
  EXPECT_EQ(frames[1]["sucoma.response_in"], "3");
  EXPECT_EQ(frames[2]["sucoma.request_in"], "2");
  // The reply is matched to the repeat at frame 2, so the time is measured from it, not from the
  // first request.
  EXPECT_EQ(frames[2]["sucoma.time"], "0.015000000");
  EXPECT_EQ(frames[2]["sucoma.attempt"], "2");
  EXPECT_EQ(frames[2]["sucoma.value"], "4660");
}

// The driver reads noise as the start of its reply, so the exchange fails
// however good the response behind the noise is.
TEST_F(DissectorTest, NoiseBeforeAReplyFailsTheExchange) {
  Line line(File("noise.pcap"));
  // Noise arrives 2 ms after the request and the reply 1 ms after the noise. The reply still links
  // to frame 1 with time 0.003, yet the request at frame 4 counts as attempt 2.
  line.Host(ReadRequest(0x02, 0x3018, 2))
      .Noise(Direction::kFromPlc, {0xFF, 0xEE, 0xDD}, 2)
      .Plc(DataTelegram(0x02, {0x12, 0x34}), 1)
      .Host(ReadRequest(0x02, 0x3018, 2))
      .Plc(DataTelegram(0x02, {0x12, 0x34}));
  const auto frames = line.Dissected();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[1]["sucoma.type"], kNoise);
  EXPECT_EQ(frames[1]["sucoma.dir"], "1");
  EXPECT_EQ(frames[1]["sucoma.noise"], "ff ee dd");
  // In a noise frame the bytes appear only in sucoma.noise, and sucoma.data stays empty.
  EXPECT_EQ(frames[1]["sucoma.data"], "");
  EXPECT_EQ(frames[1]["_ws.expert.message"], "Bytes that form no telegram");
  EXPECT_EQ(frames[1]["_ws.col.Info"], "Noise, 3 bytes");
  EXPECT_EQ(frames[2]["sucoma.request_in"], "1");
  EXPECT_EQ(frames[2]["sucoma.time"], "0.003000000");
  EXPECT_EQ(frames[3]["sucoma.attempt"], "2");
  EXPECT_EQ(frames[4]["sucoma.attempt"], "2");
}

TEST_F(DissectorTest, RefusalsRepeatTheWholeWrite) {
  Line line(File("refusals.pcap"));
  // Every try sends byte-identical telegrams, so only their order in the capture separates the
  // attempts.
  const Bytes write = WriteRequest(0x02, 0x3018, 2);
  const Bytes data = DataTelegram(0x02, {0x12, 0x34});
  line.Host(write)
      .Plc({0x15})  // permission refused
      .Host(write)
      .Plc(kAck)
      .Host(data)
      .Plc({0x15})  // data refused
      .Host(write)
      .Plc(kAck)
      .Host(data)
      .Plc(kAck);
  const auto frames = line.Dissected();
  ASSERT_EQ(frames.size(), 10u);
  const char* types[] = {kWriteRequest, kRefusal,         kWriteRequest, kAcknowledgement, kData, kRefusal,
                         kWriteRequest, kAcknowledgement, kData,         kConfirmation};
  // A refusal of the request or of its data ends the attempt, and the next write request opens a
  // new one. Every frame of an attempt carries its number.
  const char* attempts[] = {"1", "1", "2", "2", "2", "2", "3", "3", "3", "3"};
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    EXPECT_EQ(frames[i]["sucoma.type"], types[i]);
    EXPECT_EQ(frames[i]["sucoma.attempt"], attempts[i]);
  }
  EXPECT_EQ(frames[1]["sucoma.ack"], "0x15");
  EXPECT_EQ(frames[1]["_ws.expert.message"], "The PLC refused with code 0x15");
  EXPECT_EQ(frames[1]["_ws.col.Info"], "Refusal of write request MW12, code 0x15");
  EXPECT_EQ(frames[5]["_ws.col.Info"], "Refusal of data MW12, code 0x15, attempt 2");
  // previous_attempt holds the frame number of the preceding write request, frame 3, not an
  // attempt count.
  EXPECT_EQ(frames[6]["sucoma.previous_attempt"], "3");
  // The links stay within the third attempt: data frame 9 points to write request 7, and 7 points
  // forward to 9.
  EXPECT_EQ(frames[8]["sucoma.write_in"], "7");
  EXPECT_EQ(frames[6]["sucoma.data_in"], "9");
}

// A poll repeats the same request after every success: each is a first
// attempt. The driver gives up after six, so a seventh request is a new one.
TEST_F(DissectorTest, AttemptsCountFailuresOnlyAndEndAtSix) {
  Line line(File("attempts.pcap"));
  const Bytes read = ReadRequest(0x03, 0x4098, 2);
  const Bytes reply = DataTelegram(0x03, {0x34, 0x12});
  // Two successful polls. A repeat after a success stays attempt 1.
  line.Host(read).Plc(reply).Host(read).Plc(reply);
  // Seven unanswered requests, a second apart, become frames 5 to 11. They count attempts 1
  // through 6, and the seventh starts over at 1 with no previous_attempt.
  for (int i = 0; i < 7; ++i) line.Host(read, 1000);
  // The single reply answers the seventh request, frame 11.
  line.Plc(reply);
  const auto frames = line.Dissected();
  ASSERT_EQ(frames.size(), 12u);
  const char* attempts[] = {"1", "1", "1", "1", "1", "2", "3", "4", "5", "6", "1", "1"};
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]["sucoma.attempt"], attempts[i]) << "frame " << i + 1;
  EXPECT_EQ(frames[10]["sucoma.previous_attempt"], "");
  EXPECT_EQ(frames[11]["sucoma.request_in"], "11");
}

// A second copy of a reply answers nothing; it lies in the host's input
// when the next exchange starts, so that exchange fails too.
TEST_F(DissectorTest, ReplyWithNoRequestWaiting) {
  Line line(File("twice.pcap"));
  const Bytes read = ReadRequest(0x02, 0x3018, 2);
  const Bytes reply = DataTelegram(0x02, {0x12, 0x34});
  // A second copy of the reply follows 1 ms after the first. Frames 4 and 5 are a fresh request
  // and its reply, and frame 6 repeats that request as attempt 2.
  line.Host(read).Plc(reply).Plc(reply, 1).Host(read).Plc(reply).Host(read).Plc(reply);
  const auto frames = line.Dissected();
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[2]["sucoma.type"], kResponse);
  EXPECT_EQ(frames[2]["sucoma.request_in"], "");
  EXPECT_EQ(frames[2]["_ws.expert.message"], "Reply with no telegram waiting for it");
  EXPECT_EQ(frames[3]["sucoma.attempt"], "1");
  EXPECT_EQ(frames[5]["sucoma.attempt"], "2");
}

// Bytes the capture did not mark are still shown as noise when they form no
// telegram; the capture header's version is checked.
TEST_F(DissectorTest, UnmarkedBytesAndUnknownHeaders) {
  // The same file is dissected twice: once as written, and once after one byte is patched.
  const std::string path = File("odd.pcap");
  {
    // Scoped so the Line's destructor ends the capture before Dissect opens the file; Dissected()
    // is not called here.
    Line line(path);
    // Both records are written as telegrams, not marked as noise. Two bytes and three bytes form
    // no telegram, so the dissector shows both as noise anyway.
    line.Host({0x0C, 0x02}).Plc({0x12, 0x34, 0x56});
  }
  auto frames = Dissect(path, kFields);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["sucoma.type"], kNoise);
  EXPECT_EQ(frames[0]["sucoma.noise"], "0c 02");
  EXPECT_EQ(frames[1]["sucoma.type"], kNoise);

  // The first record's header claims version 2.
  std::string bytes;
  {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char buffer[256];
    // Reads the whole file into bytes in 256-byte chunks.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) bytes.append(buffer, got);
    std::fclose(in);
  }
  // The pcap file header is 24 bytes and each record header 16, so offset 40 is the first byte of
  // the first record's data. The test expects that byte to be read as the capture header's
  // version.
  bytes[24 + 16] = 2;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  // Rewrites the file in place with the one patched byte.
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  frames = Dissect(path, kFields);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["_ws.expert.message"], "Unknown capture header version");
  // With an unknown version the record is not decoded as a telegram, so no type is set.
  EXPECT_EQ(frames[0]["sucoma.type"], "");
}

}  // namespace
}  // namespace tavro::test
