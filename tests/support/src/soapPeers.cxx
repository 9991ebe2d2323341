/*
 * Plays both ends of a SOAP-over-HTTP conversation on the loopback interface and supplies the
 * folders, certificates, pipes and log access that go with it. On the client side a body is
 * wrapped by SoapEnvelope and HttpPostRequest, sent through RawConnection or HttpFlood, and the
 * raw answer is picked apart by HttpStatus, XmlText and XmlChildren, which scan text and do not
 * parse XML. On the server side ScriptedHttpPeer runs one thread that takes an action per
 * connection; its script and its record of requests are shared with the caller under m_lock.
 * Network failures come back as empty strings or false, so callers have to look at the results.
 */
#include <testsupport/soapPeers.h>

#include <testsupport/waitFor.h>

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>
#include <ptlib/tsamutex.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

// Takes the port in host byte order. On false, errno is still the one from connect; HttpFlood
// depends on that to tell a pending connect from a failed one.
bool ConnectLoopback(int fd, int port)
{
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Repeats because send may take only part of the bytes. MSG_NOSIGNAL turns writing to a closed
// peer into an error return instead of a SIGPIPE that would end the process. A full buffer on a
// non-blocking socket also ends in false.
bool SendAll(int fd, const std::string& bytes)
{
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0)
      return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// Reads one HTTP request (headers and Content-Length body) within the time;
// a bare envelope without an HTTP header (as a client given "host:port"
// sends it) to its end tag.
std::string ReadRequest(int fd, int timeoutMs)
{
  std::string data;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Total size of header and body; npos until the blank line after the header has arrived.
  size_t need = std::string::npos;
  while (std::chrono::steady_clock::now() < end) {
    if (!data.empty() && data[0] == '<' && data.find("</SOAP-ENV:Envelope>") != std::string::npos)
      break;
    size_t headerEnd = data.find("\r\n\r\n");
    if (headerEnd != std::string::npos && need == std::string::npos) {
      need = headerEnd + 4;
      // Header names are case-insensitive, so the search runs on a lower-case copy.
      std::string headers = data.substr(0, headerEnd);
      for (char& c : headers)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t length = headers.find("content-length:");
      // 15 is the length of "content-length:", and atol skips the blank after it. With the blank
      // line at offset 100 and a length of 20, need becomes 104 + 20 = 124. Without the header,
      // need stays at the end of the header.
      if (length != std::string::npos)
        need += static_cast<size_t>(std::atol(headers.c_str() + length + 15));
    }
    if (need != std::string::npos && data.size() >= need)
      break;
    // Waits in slices of 50 ms so that the deadline is checked again even when the client sends
    // nothing.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0)
      continue;
    char buffer[16384];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // A close or an error ends the reading; the caller gets whatever had arrived by then.
    if (got <= 0)
      break;
    data.append(buffer, static_cast<size_t>(got));
  }
  return data;
}

// Expects open to be the index of a '<'. For "<ns:item id=..." the result is "ns:item". If no
// delimiter follows, the length is larger than the text and substr cuts it off at the end.
std::string TagName(const std::string& text, size_t open)
{
  size_t end = text.find_first_of(" />\t\r\n", open + 1);
  return text.substr(open + 1, end - open - 1);
}

std::string LocalName(const std::string& qualified)
{
  size_t colon = qualified.find(':');
  return colon == std::string::npos ? qualified : qualified.substr(colon + 1);
}

// Position of the first start tag whose (qualified or local) name matches.
size_t FindStart(const std::string& text, const std::string& element)
{
  for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
    // End tags and the XML declaration are passed over, so only a start tag can match.
    if (at + 1 < text.size() && (text[at + 1] == '/' || text[at + 1] == '?'))
      continue;
    std::string name = TagName(text, at);
    // A tag "ns:item" is found both by "ns:item" and by "item".
    if (name == element || LocalName(name) == element)
      return at;
  }
  return std::string::npos;
}

}  // namespace

std::string SoapEnvelope(const std::string& ns, const std::string& body)
{
  // The namespace is bound to the prefix ns, which the body's elements can then use. Both
  // arguments go in unescaped, so they must already be valid XML.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
         " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
         " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:ns=\"" +
      ns +
      "\">"
      "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">" +
      body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Splits the body into chunks of at most 65536 bytes, each with its size in hex: 70000 bytes
// become chunks "10000" and "1170". Without last the message stays open and further chunks can
// follow. An empty body adds no data chunk, because a chunk of size zero would end the message.
std::string HttpChunks(const std::string& body, bool last)
{
  std::string chunks;
  for (size_t at = 0; at < body.size(); at += 65536) {
    const std::string piece = body.substr(at, 65536);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunks += size + piece + "\r\n";
  }
  return last ? chunks + "0\r\n\r\n" : chunks;
}

std::string Compressed(const std::string& body, bool gzip)
{
  z_stream stream{};
  // 15 window bits select the zlib format; adding 16 makes zlib write a gzip header and trailer
  // instead.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::string();
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream; the string is cut to the real size afterwards.
  std::string out(deflateBound(&stream, body.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Anything but a completed stream is reported as an empty string, never as partial data.
  return result == Z_STREAM_END ? out : std::string();
}

std::string HttpPostRequest(const std::string& body, bool keepAlive)
{
  std::ostringstream request;
  request << "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n"
          << "Content-Type: text/xml; charset=utf-8\r\nContent-Length: " << body.size() << "\r\n"
          << (keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n") << "SOAPAction: \"\"\r\n\r\n"
          << body;
  return request.str();
}

RawConnection::RawConnection(int port, int recvTimeoutMs, bool connectNow)
    : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), m_port(port)
{
  if (m_fd >= 0) {
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us. When this
    // time passes without data, recv fails with EAGAIN, which keeps the reading methods from
    // waiting forever on a silent peer.
    timeval tv{recvTimeoutMs / 1000, (recvTimeoutMs % 1000) * 1000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // With connectNow false the socket exists but stays unconnected until the caller calls Connect.
  if (connectNow)
    Connect();
}

bool RawConnection::Connect()
{
  m_connected = m_fd >= 0 && ConnectLoopback(m_fd, m_port);
  return m_connected;
}

RawConnection::~RawConnection()
{
  Close();
}

void RawConnection::Close()
{
  if (m_fd >= 0)
    ::close(m_fd);
  // Marks the descriptor as gone, so that a second Close, such as the destructor's, cannot close a
  // number the system has since given to another file.
  m_fd = -1;
}

bool RawConnection::Send(const std::string& bytes)
{
  return Connected() && SendAll(m_fd, bytes);
}

// Adds one recv's worth of bytes to m_pending. False covers a closed peer, an error and the
// receive timeout alike.
bool RawConnection::Fill()
{
  char buffer[65536];
  ssize_t got = m_fd >= 0 ? ::recv(m_fd, buffer, sizeof buffer, 0) : -1;
  if (got <= 0)
    return false;
  m_pending.append(buffer, static_cast<size_t>(got));
  return true;
}

// Takes exactly one response off the front of m_pending and leaves later bytes for the next call,
// so several answers can be read from one connection. When data stops arriving before a header, a
// counted body or a chunk is complete, the result is empty but the bytes stay in m_pending.
std::string RawConnection::ReadResponse()
{
  size_t headerEnd;
  while ((headerEnd = m_pending.find("\r\n\r\n")) == std::string::npos)
    if (!Fill())
      return std::string();
  std::string headers = m_pending.substr(0, headerEnd);
  for (char& c : headers)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t bodyStart = headerEnd + 4;
  // The tenth character is the first digit of the status, so this matches 100 to 199. Such an
  // answer has no body, and the final answer is left for the next call.
  if (headers.compare(0, 10, "http/1.1 1") == 0 || headers.compare(0, 10, "http/1.0 1") == 0) {
    std::string interim = m_pending.substr(0, bodyStart);  // a 1xx answer ends with its header
    m_pending.erase(0, bodyStart);
    return interim;
  }
  size_t length = headers.find("content-length:");
  if (length != std::string::npos) {
    size_t need = bodyStart + static_cast<size_t>(std::atol(headers.c_str() + length + 15));
    while (m_pending.size() < need)
      if (!Fill())
        return std::string();
    std::string response = m_pending.substr(0, need);
    m_pending.erase(0, need);
    return response;
  }
  if (headers.find("transfer-encoding: chunked") != std::string::npos) {
    // Offset of the next chunk's size line. Nothing is erased until the last chunk has been read,
    // so the offsets stay valid while Fill appends.
    size_t at = bodyStart;
    std::string body;
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = m_pending.find("\r\n", at)) == std::string::npos)
        if (!Fill())
          return std::string();
      // strtoul stops at the first character that is not a hex digit. For "5\r\nhello\r\n" at
      // offset 50, lineEnd is 51, the data starts at 53 and the next size line at 60.
      size_t chunk = std::strtoul(m_pending.c_str() + at, nullptr, 16);
      // The last 2 stands for the line break after the data; for the zero chunk it is the blank
      // line that ends the message.
      while (m_pending.size() < lineEnd + 2 + chunk + 2)
        if (!Fill())
          return std::string();
      body += m_pending.substr(lineEnd + 2, chunk);
      at = lineEnd + 2 + chunk + 2;
      if (chunk == 0)
        break;
    }
    // The caller sees the original header followed by the body without its chunk framing.
    std::string response = m_pending.substr(0, bodyStart) + body;
    m_pending.erase(0, at);
    return response;
  }
  // Without a length or chunks the body lasts until the peer closes, or until the receive timeout
  // passes.
  while (Fill()) {
  }
  std::string response;
  response.swap(m_pending);
  return response;
}

// Returns the bytes already pending as well as the new ones. Since a timeout also ends the loop,
// the result can be incomplete.
std::string RawConnection::ReadAll()
{
  while (Fill()) {
  }
  std::string all;
  all.swap(m_pending);
  return all;
}

// Waits up to the receive timeout for a byte, the end of the stream or an error. A timeout means
// the connection is still open; a reset counts as closed.
bool RawConnection::PeerClosed()
{
  if (m_fd < 0)
    return true;
  char byte;
  ssize_t got = ::recv(m_fd, &byte, 1, 0);
  if (got > 0) {
    // The byte belongs to a response, so it is put at the end of the pending data where the next
    // read finds it.
    m_pending.push_back(byte);
    return false;
  }
  return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string HttpExchange(int port, const std::string& body)
{
  RawConnection connection(port);
  if (!connection.Send(HttpPostRequest(body)))
    return std::string();
  // Reads to the end of the stream rather than one response, so it returns only when the server
  // closes or the receive timeout passes.
  return connection.ReadAll();
}

// Drives all connections from one thread with poll. The result has one entry per connection in
// order of creation; a failed one leaves an empty entry, and one cut off by the timeout leaves
// what it had received.
std::vector<std::string> HttpFlood(int port, int connections, const std::string& request, int timeoutMs)
{
  struct Client {
    int fd = -1;
    bool sent = false;
    bool done = false;
    std::string answer;
  };
  std::vector<Client> clients(static_cast<size_t>(std::max(connections, 0)));
  for (Client& client : clients) {
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A non-blocking connect normally reports EINPROGRESS; its outcome is picked up later through
    // poll.
    client.done = client.fd < 0 || (!ConnectLoopback(client.fd, port) && errno != EINPROGRESS);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<pollfd> polls;
  std::vector<Client*> polled;
  while (std::chrono::steady_clock::now() < end) {
    polls.clear();
    polled.clear();
    for (Client& client : clients) {
      if (client.done)
        continue;
      // Until the request is sent, waiting for writability signals the end of the connect; after
      // that only the answer matters.
      polls.push_back(pollfd{client.fd, static_cast<short>(client.sent ? POLLIN : POLLOUT), 0});
      // Keeps polled[i] in step with polls[i], as finished clients are left out of both. The
      // pointers hold because clients is not resized.
      polled.push_back(&client);
    }
    if (polls.empty())
      break;
    if (::poll(polls.data(), polls.size(), 50) <= 0)
      continue;
    for (size_t i = 0; i < polls.size(); ++i) {
      Client& client = *polled[i];
      if (polls[i].revents == 0)
        continue;
      if (!client.sent) {  // connected, or failed to
        // Writability alone does not mean success: SO_ERROR holds the result of the connect.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        client.sent = error == 0 && SendAll(client.fd, request);
        client.done = !client.sent;
        continue;
      }
      char buffer[4096];
      const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
      if (got > 0)
        client.answer.append(buffer, static_cast<size_t>(got));
      else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        client.done = true;
    }
  }
  std::vector<std::string> answers;
  for (Client& client : clients) {
    if (client.fd >= 0)
      ::close(client.fd);
    answers.push_back(std::move(client.answer));
  }
  return answers;
}

StandardStreamsAsPipes::StandardStreamsAsPipes(const std::string& input)
{
  // Text still buffered belongs to the old standard output and must leave before the descriptor is
  // replaced.
  std::fflush(stdout);
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0)
    return;
  // Non-blocking on both ends: reading an empty pipe returns at once, and so does writing to a
  // full one.
  if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // Nothing reads the pipe yet, so the input has to fit into its buffer. Closing the write end
  // afterwards lets the reader see end of file after the last byte.
  const bool written = ::write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(in[1]);
  m_input = in[0];
  m_output = out[0];
  // The lower limit of 3 keeps the saved copies off the standard descriptors.
  m_savedInput = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  m_savedOutput = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  // dup2 clears close-on-exec on its target, so child programs inherit the pipes as their standard
  // streams. The extra write end is then closed, leaving descriptor 1 to hold it.
  m_ok = written && m_savedInput >= 0 && m_savedOutput >= 0 && ::dup2(m_input, STDIN_FILENO) == STDIN_FILENO &&
      ::dup2(out[1], STDOUT_FILENO) == STDOUT_FILENO;
  ::close(out[1]);
}

StandardStreamsAsPipes::~StandardStreamsAsPipes()
{
  // Flushes while descriptor 1 is still the pipe, so that captured text does not appear on the
  // restored output.
  std::fflush(stdout);
  if (m_savedInput >= 0) {
    ::dup2(m_savedInput, STDIN_FILENO);
    ::close(m_savedInput);
  }
  if (m_savedOutput >= 0) {
    ::dup2(m_savedOutput, STDOUT_FILENO);
    ::close(m_savedOutput);
  }
  if (m_input >= 0)
    ::close(m_input);
  if (m_output >= 0)
    ::close(m_output);
}

namespace {

// Everything a descriptor holds now, without waiting for more.
std::string Drain(int fd)
{
  std::string text;
  // A descriptor is negative here when the pipes could not be created.
  if (fd < 0)
    return text;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return text;
    text.append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace

std::string StandardStreamsAsPipes::Written()
{
  // Brings text still in the stdio buffer into the pipe first. Each call returns only what was
  // written since the one before.
  std::fflush(stdout);
  return Drain(m_output);
}

std::string StandardStreamsAsPipes::Unread()
{
  // Takes the remaining input out of the pipe; bytes that stdio has already read ahead are no
  // longer there. Draining also leaves standard input non-blocking, since it shares the open file
  // with m_input.
  return Drain(m_input);
}

// Linux lists each thread of a process as a directory under /proc/PID/task. Zero means that the
// list could not be opened, for example because the process has ended.
int ThreadCount(int pid)
{
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr)
    return 0;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.')
      ++count;
  ::closedir(tasks);
  return count;
}

int HttpStatus(const std::string& response)
{
  if (response.compare(0, 5, "HTTP/") != 0)
    return 0;
  size_t space = response.find(' ');
  // In "HTTP/1.1 200 OK" the blank is at 8, and atoi reads 200 from 9 up to the next blank.
  return space == std::string::npos ? 0 : std::atoi(response.c_str() + space + 1);
}

// Returns the text up to the next tag, so for an element with children only what precedes the
// first child. Entities are not decoded. "(absent)" sets a missing element apart from an empty
// one.
std::string XmlText(const std::string& response, const std::string& element)
{
  size_t start = FindStart(response, element);
  if (start == std::string::npos)
    return "(absent)";
  size_t close = response.find('>', start);
  // A self-closing tag such as "<a/>" has no text.
  if (close == std::string::npos || response[close - 1] == '/')
    return std::string();
  size_t end = response.find('<', close);
  return response.substr(close + 1, end - close - 1);
}

// Lists the qualified names of the direct children in document order, duplicates included. For
// "<r><a><b/></a><c/></r>" and "r" the result is a and c: a raises depth to 1, so b is skipped,
// and its end tag brings depth back to 0 before c.
std::vector<std::string> XmlChildren(const std::string& response, const std::string& element)
{
  std::vector<std::string> children;
  size_t start = FindStart(response, element);
  if (start == std::string::npos)
    return children;
  std::string parent = TagName(response, start);
  size_t at = response.find('>', start);
  int depth = 0;
  while (at != std::string::npos) {
    at = response.find('<', at);
    if (at == std::string::npos)
      break;
    if (response[at + 1] == '/') {
      if (depth == 0)
        break;  // the parent ends
      --depth;
    } else {
      size_t close = response.find('>', at);
      // A self-closing tag has no end tag to undo an increment, so it must leave depth as it is.
      bool empty = close != std::string::npos && response[close - 1] == '/';
      if (depth == 0)
        children.push_back(TagName(response, at));
      if (!empty)
        ++depth;
    }
    at = response.find('>', at);
  }
  return children;
}

// ------------------------------------------------------------- scripted peer

ScriptedHttpPeer::ScriptedHttpPeer()
{
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The port stays zero, so the system picks a free one; getsockname reads it back into m_port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_listen, 16) == 0 &&
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    m_port = ntohs(address.sin_port);
  // Started last, once the socket listens and m_port is set, because Run uses the socket from
  // another thread.
  m_thread = std::thread([this] { Run(); });
}

ScriptedHttpPeer::~ScriptedHttpPeer()
{
  // The thread must have ended before the listening socket is closed, as Run still polls it. Run
  // sees m_stop after at most 50 ms when idle, but a request being read can delay the join by up
  // to 5 seconds.
  m_stop = true;
  m_thread.join();
  ::close(m_listen);
}

void ScriptedHttpPeer::Script(std::vector<Action> actions)
{
  TsaLockGuard guard(m_lock);
  // Replaces actions not yet used instead of adding to them; m_last is untouched until the next
  // connection takes one.
  m_actions.assign(actions.begin(), actions.end());
}

std::vector<std::string> ScriptedHttpPeer::Requests()
{
  TsaLockGuard guard(m_lock);
  return m_requests;
}

// When the script has run out, its last action is repeated: with actions A and B, three
// connections get A, B and B.
ScriptedHttpPeer::Action ScriptedHttpPeer::Next()
{
  TsaLockGuard guard(m_lock);
  if (!m_actions.empty()) {
    m_last = m_actions.front();
    m_actions.pop_front();
  }
  return m_last;
}

// Connections are served one at a time, so one that is held keeps later clients waiting in the
// listen queue.
void ScriptedHttpPeer::Run()
{
  while (!m_stop) {
    pollfd p{m_listen, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0)
      continue;
    int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    ++m_connections;
    std::string request = ReadRequest(fd, 5000);
    {
      // Recorded before the answer goes out, so a client that has its answer can already find its
      // request in Requests.
      TsaLockGuard guard(m_lock);
      m_requests.push_back(request);
    }
    Action action = Next();
    if (action.kind == Kind::Answer || action.kind == Kind::AnswerAndHold)
      SendAll(fd, action.response);
    if (action.kind == Kind::Forward) {
      // Passes one request and one response through a fresh connection. If the server cannot be
      // reached, the client just sees its connection close.
      RawConnection server(action.port);
      if (server.Send(request))
        SendAll(fd, server.ReadResponse());
    } else if (action.kind == Kind::Reset) {
      // Lingering with a time of zero makes close send a reset instead of an orderly end.
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else if (action.kind != Kind::Answer) {
      // Silent, or answered: hold the connection until the client goes.
      char byte;
      // Further bytes from the client are read and dropped; the end of the stream, an error or
      // m_stop ends the wait.
      while (!m_stop) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 50) > 0 && ::recv(fd, &byte, 1, 0) <= 0)
          break;
      }
    }
    ::close(fd);
  }
}

std::string ScriptedHttpPeer::FaultResponse(const char* faultString)
{
  std::string fault = "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode>";
  // A null pointer leaves the element out altogether, whereas an empty string gives an empty
  // element.
  if (faultString != nullptr)
    fault += std::string("<faultstring>") + faultString + "</faultstring>";
  fault += "</SOAP-ENV:Fault>";
  std::string body = SoapEnvelope("urn:none", fault);
  return "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string ScriptedHttpPeer::OkResponse(const std::string& ns, const std::string& body)
{
  std::string envelope = SoapEnvelope(ns, body);
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
      std::to_string(envelope.size()) + "\r\nConnection: close\r\n\r\n" + envelope;
}

// ------------------------------------------------------------------- folders

namespace {

// Folders still present when a process ends through exit (a death test's
// child) are removed then.
TsaMutex g_foldersLock;
// Created by the first TempFolder and not deleted, so it is still there for the exit handler.
std::vector<std::string>* g_folders = nullptr;

void RemoveLeftFolders()
{
  TsaLockGuard guard(g_foldersLock);
  // With an error code remove_all does not throw on file system errors, and the loop goes on to
  // the next folder.
  std::error_code ec;
  for (const std::string& path : *g_folders)
    std::filesystem::remove_all(path, ec);
  g_folders->clear();
}

}  // namespace

TempFolder::TempFolder()
{
  std::string pattern = (std::filesystem::temp_directory_path() / "soaptest-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs a writable, null-terminated
  // copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr)
    return;
  // Set only on success; an empty path tells the destructor that there is nothing to remove.
  m_path = name.data();
  TsaLockGuard guard(g_foldersLock);
  // Checked under the lock, so the list is created and the exit handler registered just once.
  if (g_folders == nullptr) {
    g_folders = new std::vector<std::string>;
    std::atexit(RemoveLeftFolders);
  }
  g_folders->push_back(m_path);
}

TempFolder::~TempFolder()
{
  if (m_path.empty())
    return;
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
  TsaLockGuard guard(g_foldersLock);
  // Taken off the list so that the exit handler does not try the path again.
  std::erase(*g_folders, m_path);
}

bool TempFolder::Write(const std::string& path, const std::string& bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string TempFolder::Read(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool TempFolder::Exists(const std::string& path)
{
  struct stat info {};
  // lstat does not follow links, so a symbolic link counts as existing even if its target is gone.
  return ::lstat(path.c_str(), &info) == 0;
}

// Gives bare names in no particular order, without descending into subfolders; a folder that
// cannot be read gives an empty list.
std::vector<std::string> TempFolder::Names() const
{
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(m_path, ec))
    names.push_back(entry.path().filename().string());
  return names;
}

// -------------------------------------------------------------- certificates

TestCertificates::TestCertificates(const std::string& host)
{
  const std::string d = m_dir.Path();
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
  const std::string quiet = " >/dev/null 2>&1";
  // The shell discards the program's output, so the exit status is all that tells success from
  // failure.
  auto run = [&](const std::string& command) { return std::system((command + quiet).c_str()) == 0; };
  // Creates a key and a request, has the named authority sign it, and joins certificate and key
  // into one .pem file. The alternative name goes through an .ext file that is handed to the
  // signing step. The key stays encrypted with PassPhrase.
  auto signedCert = [&](const std::string& name, const std::string& ca, const std::string& subject,
                        const std::string& altName) {
    return TempFolder::Write(d + "/" + name + ".ext", "subjectAltName=" + altName + "\n") &&
        run("openssl req " + key + " -keyout " + d + "/" + name + ".key -passout pass:" + PassPhrase() + " -out " + d +
            "/" + name + ".csr -subj '/CN=" + subject + "'") &&
        run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d + "/" + ca +
            ".key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".crt") &&
        TempFolder::Write(d + "/" + name + ".pem",
                          TempFolder::Read(d + "/" + name + ".crt") + TempFolder::Read(d + "/" + name + ".key"));
  };
  // The order matters: signing needs ca.pem and ca.key in place, and the first failure skips the
  // rest. The authorities' keys are unencrypted so that signing asks for no pass phrase. Since
  // "IP:" is put before it, host must be an IP address such as 127.0.0.1.
  m_ok = run("openssl req -x509 " + key + " -nodes -keyout " + d + "/ca.key -out " + d +
             "/ca.pem -days 2 -subj '/CN=Test CA'") &&
      run("openssl req -x509 " + key + " -nodes -keyout " + d + "/other-ca.key -out " + d +
          "/other-ca.pem -days 2 -subj '/CN=Other CA'") &&
      signedCert("server", "ca", host, "IP:" + host) &&
      signedCert("otherhost", "ca", "other.example", "DNS:other.example");
}

// ---------------------------------------------------------------------- logs

LogCapture::LogCapture(unsigned levels)
{
  FCErrorFramework::Instance().Init(1, m_dir.File("test.log").c_str(), 0, 100000000, 2, 0);
  FCLogger& logger = FCLogger::Instance(0);
  logger.SetNonThreaded();
  logger.SetLevel(levels);
}

LogCapture::~LogCapture()
{
  // Waits before the level drops and before the log's folder is removed with the members.
  WaitForHandedOverLines();
  FCLogger::Instance(0).SetLevel(0u);
}

bool LogCapture::WaitForHandedOverLines()
{
  return WaitFor([] { return FCLogger::Instance(0).GetHandOverPending() == 0; });
}

std::string LogCapture::Text() const
{
  // Lines still being handed over would otherwise be missing from the file. The result is not
  // checked, so after a timeout the text is simply what has been written.
  WaitForHandedOverLines();
  return TempFolder::Read(m_dir.File("test.log"));
}

int LogCapture::Count(const std::string& piece) const
{
  std::string text = Text();
  int count = 0;
  // Continues behind each match, so overlaps are not counted: "aa" occurs twice in "aaaa". The
  // piece must not be empty, or the search would not advance.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
    ++count;
  return count;
}

}  // namespace testsupport
