// A byte-level peer for link tests: writes frames built by the test into a
// memory pipe and reads back, frame by frame, what the link under test wrote.
#pragma once

#include <hdlc/hdlcdeframer.h>
#include <hdlc/hdlcframe.h>

#include <testsupport/memoryLink.h>

#include <chrono>
#include <deque>
#include <memory>
#include <sstream>
#include <string>

// Has no thread of its own: incoming bytes are read only inside Next. Frames are queued as text,
// and so are deframing errors, which makes an unexpected "LOST SYNC" or "TOO LONG" show up in a
// test's comparison.
class ScriptPeer : private CHdlcDeframer::Sink {
 public:
  explicit ScriptPeer(std::unique_ptr<testsupport::MemoryPacketizer> end) : end(std::move(end)) {}

  void Write(CHdlcFrame& frame)
  {
    const BYTE* bytes = nullptr;
    PINDEX length = 0;
    frame.Encode(bytes, length);
    end->Send(bytes, int(length));
  }
  // Sends the bytes as given, with no encoding, so a test can write malformed input.
  void WriteRaw(const std::vector<uint8_t>& bytes) { end->Send(bytes.data(), int(bytes.size())); }

  void U(BYTE function, BYTE address, bool pf)
  {
    CHdlcFrame f(hdlc::KindU, address, function);
    f.SetPollFinal(pf);
    Write(f);
  }
  void S(BYTE function, BYTE address, BYTE nr, bool pf)
  {
    CHdlcFrame f(hdlc::KindS, address, function);
    f.SetAckSequence(nr);
    f.SetPollFinal(pf);
    Write(f);
  }
  // Goes out as a command, with the poll bit left as the constructor sets it.
  void I(BYTE ns, BYTE nr, const std::string& payload)
  {
    CHdlcFrame f(hdlc::AddressCommand, reinterpret_cast<const BYTE*>(payload.data()), PINDEX(payload.size()));
    f.SetSendSequence(ns);
    f.SetAckSequence(nr);
    Write(f);
  }

  // The next frame the link wrote, described ("SABME P", "UA F", "RR resp
  // nr=1", "I ns=0 nr=0 m1"); "" when none came within the wait.
  std::string Next(int waitMs = 3000)
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::vector<uint8_t> buffer(70000);
    // A queued frame is returned without reading. The deadline is checked between reads, so a read
    // already under way can overrun it.
    while (frames.empty() && std::chrono::steady_clock::now() < until) {
      const int n = end->Recv(buffer.data(), int(buffer.size()));
      if (n > 0)
        deframer.Feed(buffer.data(), size_t(n), *this);
    }
    if (frames.empty())
      return "";
    std::string d = frames.front();
    // One read may bring several frames; the others stay queued, in order, for later calls.
    frames.pop_front();
    return d;
  }

  // The address decides how the poll/final bit reads: an RR response with the bit set and N(R) 2
  // gives "RR resp F nr=2", the same frame as a command "RR cmd P nr=2".
  static std::string Describe(const CHdlcFrame& f)
  {
    if (!f.CheckFCS())
      return "BAD";
    std::ostringstream s;
    const bool response = f.GetAddress() == hdlc::AddressResponse;
    switch (f.GetFrameType()) {
      case hdlc::KindU:
        s << (f.GetFunction() == hdlc::FunctionSABME ? "SABME" : f.GetFunction() == hdlc::FunctionUA ? "UA" : "U?");
        if (f.GetPollFinal())
          s << (response ? " F" : " P");
        break;
      case hdlc::KindS:
        // Any supervisory function other than RR is shown as SREJ.
        s << (f.GetFunction() == hdlc::FunctionRR ? "RR" : "SREJ") << (response ? " resp" : " cmd");
        if (f.GetPollFinal())
          s << (response ? " F" : " P");
        s << " nr=" << unsigned(f.GetAckSequence());
        break;
      default:
        // The casts make the numbers print as digits; a BYTE would be written as a character.
        s << "I ns=" << unsigned(f.GetSendSequence()) << " nr=" << unsigned(f.GetAckSequence()) << " "
          << std::string(reinterpret_cast<const char*>(f.GetPayload()), size_t(f.GetPayloadSize()));
        break;
    }
    return s.str();
  }

  std::unique_ptr<testsupport::MemoryPacketizer> end;

 private:
  void OnDeframed(const uint8_t* bytes, size_t length) override
  {
    // Described at once, so nothing queued refers to the caller's bytes.
    frames.push_back(Describe(CHdlcFrame(bytes, PINDEX(length))));
  }
  void OnLostSynchronisation() override { frames.push_back("LOST SYNC"); }
  void OnFrameTooLong() override { frames.push_back("TOO LONG"); }

  // Kept across calls to Next, so one call can continue where the last read stopped.
  CHdlcDeframer deframer;
  std::deque<std::string> frames;
};
