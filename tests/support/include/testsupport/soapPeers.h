// Test peers for the SOAP libraries: raw HTTP connections with hand-written
// envelopes (plain or compressed), a scripted HTTP peer that answers, resets
// or stays silent, TLS certificates made by the openssl command, a temporary
// folder and a log capture with every level on.
#pragma once

#include <ptlib/tsamutex.h>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A SOAP 1.1 envelope in SOAP encoding with the given body content; ns is the
// namespace URI of the "ns" prefix.
std::string SoapEnvelope(const std::string& ns, const std::string& body);

// An HTTP POST of a SOAP body to "/" (Content-Length, SOAPAction ""); with
// keepAlive the connection is asked to stay open.
std::string HttpPostRequest(const std::string& body, bool keepAlive = false);

// A body in HTTP chunks of at most 64 KiB; with last, the last (empty)
// chunk ends it.
std::string HttpChunks(const std::string& body, bool last = true);

// A body compressed as a gzip member or as zlib's deflate stream, as HTTP's
// Content-Encoding names them.
std::string Compressed(const std::string& body, bool gzip);

// A plain TCP connection to 127.0.0.1; without connectNow only its socket is
// made, and Connect connects it later.
class RawConnection {
 public:
  explicit RawConnection(int port, int recvTimeoutMs = 10000, bool connectNow = true);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return m_fd >= 0 && m_connected; }
  bool Connect();
  int Fd() const { return m_fd; }
  bool Send(const std::string& bytes);
  // Reads one HTTP response (headers, then Content-Length bytes or chunks;
  // an interim 1xx answer is its header alone); empty when the connection
  // closed or timed out first.
  std::string ReadResponse();
  // Reads until the peer closes (or the time-out); what came.
  std::string ReadAll();
  // True when the peer closed the connection (a read gives 0 or a reset).
  bool PeerClosed();
  void Close();

 private:
  bool Fill();
  int m_fd = -1;
  int m_port = 0;
  bool m_connected = false;
  std::string m_pending;
};

// Sends one request on a new connection and returns everything the server
// sent before it closed the connection.
std::string HttpExchange(int port, const std::string& body);

// Opens `connections` connections to 127.0.0.1:port at once (none waits
// for another to be answered), sends the request on each as soon as it is
// connected and reads each until the server closes it; gives up after
// timeoutMs in all. What came on each connection, in order.
std::vector<std::string> HttpFlood(int port, int connections, const std::string& request, int timeoutMs);

// The number of threads a process runs now (its entries in /proc/PID/task),
// or 0 when it cannot be read.
int ThreadCount(int pid);

// The status line's code of a response (0 when there is none).
int HttpStatus(const std::string& response);
// The text of the first element with this name (without prefix match), or
// "(absent)".
std::string XmlText(const std::string& response, const std::string& element);
// The names of the child elements of the first element with this name, in
// order.
std::vector<std::string> XmlChildren(const std::string& response, const std::string& element);

// An HTTP server on 127.0.0.1 that serves one scripted action per connection:
// answer with a given response (and close, or hold the connection open until
// the peer closes it), reset the connection after reading the request, hold
// it silently until the peer gives up, or pass the request on to a server
// on another port and its response back (as a gateway does). Without
// scripted actions left, it answers with the last one again.
class ScriptedHttpPeer {
 public:
  enum class Kind { Answer, AnswerAndHold, Reset, Silent, Forward };
  struct Action {
    Kind kind;
    std::string response;  // for Answer and AnswerAndHold: the whole HTTP response
    int port = 0;  // for Forward: the server's port on 127.0.0.1
  };

  ScriptedHttpPeer();
  ~ScriptedHttpPeer();
  ScriptedHttpPeer(const ScriptedHttpPeer&) = delete;
  ScriptedHttpPeer& operator=(const ScriptedHttpPeer&) = delete;

  int Port() const { return m_port; }
  void Script(std::vector<Action> actions);
  int Connections() const { return m_connections.load(); }
  // The requests received so far.
  std::vector<std::string> Requests();

  // An HTTP 500 response carrying a SOAP fault; a null string leaves the
  // faultstring element out.
  static std::string FaultResponse(const char* faultString);
  // An HTTP 200 response carrying the given SOAP body content.
  static std::string OkResponse(const std::string& ns, const std::string& body);

 private:
  void Run();
  Action Next();

  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_connections{0};
  TsaMutex m_lock;
  std::deque<Action> m_actions TSA_GUARDED_BY(m_lock);
  Action m_last TSA_GUARDED_BY(m_lock){Kind::Answer, ""};
  std::vector<std::string> m_requests TSA_GUARDED_BY(m_lock);
  std::thread m_thread;
};

// The process's standard input and output, while the object lives, as two
// pipes: input holds the given text (its writing end closed, so a read
// takes the text and then meets the end), and output takes what is written.
// Both descriptors are restored when it goes. Nothing else may use them
// meanwhile.
class StandardStreamsAsPipes {
 public:
  explicit StandardStreamsAsPipes(const std::string& input);
  ~StandardStreamsAsPipes();
  StandardStreamsAsPipes(const StandardStreamsAsPipes&) = delete;
  StandardStreamsAsPipes& operator=(const StandardStreamsAsPipes&) = delete;

  bool Ok() const { return m_ok; }
  // What was written to standard output so far.
  std::string Written();
  // What standard input still holds (taken out of it).
  std::string Unread();

 private:
  int m_savedInput = -1;
  int m_savedOutput = -1;
  int m_input = -1;  // another reading end of standard input's pipe
  int m_output = -1;  // the reading end of standard output's pipe
  bool m_ok = false;
};

// A private folder removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }
  static bool Write(const std::string& path, const std::string& bytes);
  static std::string Read(const std::string& path);
  static bool Exists(const std::string& path);
  std::vector<std::string> Names() const;

 private:
  std::string m_path;
};

// Certificates for a TLS server on a loopback address (127.0.0.1 unless
// given), made by the openssl command: a test CA, a server certificate it
// signs naming that address as its common name and IP address (key
// encrypted with PassPhrase()), one naming only another host, and a second
// CA that signed neither.
class TestCertificates {
 public:
  explicit TestCertificates(const std::string& host = "127.0.0.1");
  bool Ok() const { return m_ok; }
  static const char* PassPhrase() { return "test-pass-phrase"; }
  std::string CaFile() const { return m_dir.File("ca.pem"); }
  std::string OtherCaFile() const { return m_dir.File("other-ca.pem"); }
  // Certificate and encrypted private key in one PEM file.
  std::string ServerKeyFile() const { return m_dir.File("server.pem"); }
  std::string OtherHostKeyFile() const { return m_dir.File("otherhost.pem"); }
  const std::string& Folder() const { return m_dir.Path(); }

 private:
  TempFolder m_dir;
  bool m_ok = false;
};

// Sends every log line, at every level, to a log file in a temporary folder
// (and standard error); Text() is what was written so far, once the lines
// that threads which never wait have handed over are written too (lines a
// running thread is still composing are not waited for: stop or join it
// first).
class LogCapture {
 public:
  explicit LogCapture(unsigned levels = 0xFFFFFFFFu);
  ~LogCapture();
  std::string Text() const;
  // Waits (at most 5 s) until the logger's drain has written every line
  // handed over to it; false when it did not.
  static bool WaitForHandedOverLines();
  int Count(const std::string& piece) const;
  // The file the lines go to.
  std::string Path() const { return m_dir.File("test.log"); }

 private:
  TempFolder m_dir;
};

}  // namespace testsupport
