/*
 * Carries rows between processes by turning each into bytes, sending it through a socket pair and
 * rebuilding it at the other end. On the putting side, callers encode rows and append them to the
 * outbox under the mutex, while one writer thread moves them out in batches and sends them with
 * the mutex released. On the taking side, a reader polls the socket, receives one message and
 * decodes it from its own buffer or from a mapped memfd. The condition variable serves both the
 * writer waiting for rows and flush waiting for the outbox to drain; an eventfd ends a writer that
 * is waiting for socket room.
 */
#include "producer_consumer/task_queue.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/fd.hpp"

namespace virn {
namespace {

// First byte of every message: the row itself follows, or it waits in the
// memfd that the message carries.
constexpr char k_inline = 'I';
// Followed by the size of the encoded row as eight raw bytes, so such a message is always 9 bytes
// long.
constexpr char k_by_fd = 'F';

// Kind tags of the encoded values; their numbers are part of the wire form.
enum Tag : std::uint8_t { k_null = 0, k_integer = 1, k_float = 2, k_decimal = 3, k_text = 4, k_time = 5 };

// Reads errno at the moment of the call, so nothing that may change errno can come between the
// failed call and this one.
[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Copies the value in the machine's own byte order and without padding, which suffices because
// both ends run on the same host.
template <typename T>
void append_raw(std::string& out, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// A 32-bit length goes before the bytes, so text may hold any byte, zero included: "ab" takes 4 +
// 2 = 6 bytes.
void append_text(std::string& out, const std::string& text) {
  if (text.size() > UINT32_MAX) throw std::length_error("task queue: a text of the row exceeds 4 GiB");
  append_raw(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Cursor over a borrowed buffer, which must outlive it. Each read checks the remaining length
// before touching the data, so a short message throws instead of reading past the end.
class Reader {
 public:
  Reader(const char* data, std::size_t size) : data_(data), left_(size) {}

  template <typename T>
  T raw() {
    need(sizeof(T));
    T value;
    std::memcpy(&value, data_, sizeof(T));
    advance(sizeof(T));
    return value;
  }
  std::string text() {
    const auto size = raw<std::uint32_t>();
    // Checked before the string is built, so a wrong length is refused without allocating up to 4
    // GiB for it.
    need(size);
    std::string value(data_, size);
    advance(size);
    return value;
  }
  bool done() const { return left_ == 0; }

 private:
  void need(std::size_t n) const {
    // Compares against what is left rather than adding to the pointer, so a huge n cannot overflow
    // the check.
    if (n > left_) throw std::runtime_error("task queue: truncated row message");
  }
  void advance(std::size_t n) {
    data_ += n;
    left_ -= n;
  }
  const char* data_;
  std::size_t left_;
};

// Runs `fn` with every signal blocked, so that a thread it starts inherits a
// full mask and never steals a signal meant for the process's own waits.
template <typename Fn>
void with_signals_blocked(Fn&& fn) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    fn();
  } catch (...) {
    // Starting a thread can throw; without this the caller would go on with every signal blocked.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

// Writes the row's entry count, then label, tag and payload of each entry. A row with the single
// entry "id" = 7 takes 4 + (4 + 2) + 1 + 8 = 19 bytes. Any change here needs the same change in
// decode_row.
std::string encode_row(const Row& row) {
  std::string out;
  append_raw(out, static_cast<std::uint32_t>(row.size()));
  for (const auto& [label, value] : row) {
    append_text(out, label);
    std::visit(
        [&out](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            append_raw(out, k_null);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            append_raw(out, k_integer);
            append_raw(out, v);
          } else if constexpr (std::is_same_v<V, double>) {
            append_raw(out, k_float);
            append_raw(out, v);
          } else if constexpr (std::is_same_v<V, Decimal>) {
            append_raw(out, k_decimal);
            append_text(out, v.text);
          } else if constexpr (std::is_same_v<V, std::string>) {
            append_raw(out, k_text);
            append_text(out, v);
          } else {
            // Stops the build when DbValue gains an alternative that has no branch here, instead
            // of encoding it as a time.
            static_assert(std::is_same_v<V, Timestamp>);
            append_raw(out, k_time);
            append_raw(out, v.ns);
          }
        },
        value);
  }
  return out;
}

// Mirrors encode_row and copies everything out of the buffer, so the caller may release or reuse
// it afterwards. Even an empty row needs its 4-byte count, so zero bytes throw.
Row decode_row(const char* data, std::size_t size) {
  Reader in(data, size);
  Row row;
  const auto count = in.raw<std::uint32_t>();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string label = in.text();
    DbValue value;
    switch (in.raw<std::uint8_t>()) {
      case k_null: break;
      case k_integer: value = in.raw<std::int64_t>(); break;
      case k_float: value = in.raw<double>(); break;
      case k_decimal: value = Decimal{in.text()}; break;
      case k_text: value = in.text(); break;
      case k_time: value = Timestamp{in.raw<std::int64_t>()}; break;
      default: throw std::runtime_error("task queue: unknown value kind in row message");
    }
    row.insert_or_assign(std::move(label), std::move(value));
  }
  // Leftover bytes mean that the count and the contents disagree, so the row is refused as a
  // whole.
  if (!in.done()) throw std::runtime_error("task queue: trailing bytes after row message");
  return row;
}

TaskQueue::TaskQueue() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) throw_errno("task queue: socketpair");
  read_fd_.reset(fds[0]);
  write_fd_.reset(fds[1]);
  // A larger send buffer lets bursts pass without waking the writer for
  // every few rows; the kernel caps it at net.core.wmem_max.
  const int want = 4 * 1024 * 1024;
  ::setsockopt(write_fd_.get(), SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
}

// The writer can be asleep in two places, so it is woken in both: the notification reaches its
// wait for rows, the eventfd its poll for socket room. The join comes last, since the thread uses
// the members until it returns.
TaskQueue::~TaskQueue() {
  if (writer_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_.get(), &one, sizeof one);
    writer_.join();
  }
}

// Must be called with the mutex held, as both put methods do; the new thread then blocks on that
// mutex until the caller has queued its rows.
void TaskQueue::start_writer() {
  // A forked copy inherits the parent's thread object but not the thread:
  // drop it unjoined and start this process's own writer.
  if (writer_pid_ != 0 && writer_pid_ != ::getpid()) {
    if (writer_.joinable()) writer_.detach();
    writer_pid_ = 0;
  }
  if (writer_pid_ != 0) return;
  if (!stop_fd_) {
    stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd_) throw_errno("task queue: eventfd");
  }
  with_signals_blocked([this] { writer_ = std::thread(&TaskQueue::writer_loop, this); });
  // Set only after the thread exists: if starting it throws, the next put tries again.
  writer_pid_ = ::getpid();
}

// Encodes before taking the lock, so the writer is not held up meanwhile and a row that cannot be
// encoded leaves the queue untouched.
void TaskQueue::put(const Row& row) {
  std::string message(1, k_inline);
  message += encode_row(row);
  std::lock_guard lock(mutex_);
  start_writer();
  outbox_.push_back(std::move(message));
  changed_.notify_all();
}

// Encodes the whole batch first: if one row throws, none of them is queued.
void TaskQueue::put_all(const std::vector<const Row*>& rows) {
  std::vector<std::string> messages;
  messages.reserve(rows.size());
  for (const Row* row : rows) {
    messages.emplace_back(1, k_inline);
    messages.back() += encode_row(*row);
  }
  std::lock_guard lock(mutex_);
  start_writer();
  for (auto& message : messages) outbox_.push_back(std::move(message));
  changed_.notify_all();
}

// Returns at once when nothing was put, so a process that never started a writer can call it too.
// It also returns when the queue is being stopped, even with rows left.
void TaskQueue::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return (outbox_.empty() && sending_ == 0) || stopping_; });
}

std::size_t TaskQueue::pending() const {
  std::lock_guard lock(mutex_);
  return outbox_.size() + sending_;
}

// Holds the mutex except while sending, so put never waits on a full socket. Up to k_batch
// messages are taken at a time: 150 waiting rows go as 64, 64 and 22.
void TaskQueue::writer_loop() {
  std::unique_lock lock(mutex_);
  std::vector<std::string> batch;
  for (;;) {
    changed_.wait(lock, [this] { return !outbox_.empty() || stopping_; });
    if (stopping_) return;
    batch.clear();
    while (!outbox_.empty() && batch.size() < k_batch) {
      batch.push_back(std::move(outbox_.front()));
      outbox_.pop_front();
    }
    // Keeps the batch visible to flush and pending while it is in neither the outbox nor, for
    // certain, the socket.
    sending_ = batch.size();
    lock.unlock();
    const bool sent = send_batch(batch);
    lock.lock();
    sending_ = 0;
    changed_.notify_all();
    if (!sent) return;  // stopping
  }
}

// True means try the send again, not that there is room: an interrupted poll leaves revents at
// zero and also gives true. A stop wins even when the socket has room, and since the eventfd is
// never read, it stays signalled.
bool TaskQueue::wait_writable() {
  pollfd fds[2] = {{write_fd_.get(), POLLOUT, 0}, {stop_fd_.get(), POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0 && errno != EINTR) throw_errno("task queue: poll");
  return (fds[1].revents & POLLIN) == 0;
}

// Sends the messages in order, small ones several per system call; false when
// the queue is being destroyed meanwhile.
bool TaskQueue::send_batch(const std::vector<std::string>& batch) {
  std::size_t next = 0;
  // Handles one large message or one run of small ones per pass, which keeps the order. Sizes
  // small, small, large, small take a sendmmsg of two, a send_message, then a sendmmsg of one.
  while (next < batch.size()) {
    if (batch[next].size() > k_inline_limit) {
      bool sent = true;
      try {
        sent = send_message(batch[next]);
      } catch (const std::exception& e) {
        // A row that cannot be sent (no memory for its memfd, descriptor
        // limit) is dropped rather than stopping every row behind it.
        log::error(fmt::format("[ProducerConsumer] Dropped a queued row: {}", e.what()));
      }
      if (!sent) return false;
      ++next;
      continue;
    }
    mmsghdr headers[k_batch];
    iovec iovs[k_batch];
    unsigned count = 0;
    for (std::size_t i = next; i < batch.size() && batch[i].size() <= k_inline_limit; ++i, ++count) {
      iovs[count] = iovec{const_cast<char*>(batch[i].data()), batch[i].size()};
      headers[count] = mmsghdr{};
      headers[count].msg_hdr.msg_iov = &iovs[count];
      headers[count].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(write_fd_.get(), headers, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      // The kernel may accept only part of the run; the next pass rebuilds the headers from the
      // first message not sent.
      next += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_writable()) return false;
    } else if (n < 0 && errno != EINTR) {
      throw_errno("task queue: sendmmsg");
    }
  }
  return true;
}

// Sends one message, waiting for room in the socket; false when the queue is
// being destroyed meanwhile.
bool TaskQueue::send_message(const std::string& bytes) {
  const std::string* payload = &bytes;
  std::string fd_message;
  Fd memfd;
  if (bytes.size() > k_inline_limit) {
    memfd.reset(::memfd_create("virn-row", MFD_CLOEXEC));
    if (!memfd) throw_errno("task queue: memfd_create");
    // The inline marker stays behind.
    if (const int error = write_all(memfd.get(), bytes.data() + 1, bytes.size() - 1)) {
      // write_all returns its error number, while throw_errno reads errno.
      errno = error;
      throw_errno("task queue: writing a large row");
    }
    fd_message.assign(1, k_by_fd);
    append_raw(fd_message, static_cast<std::uint64_t>(bytes.size() - 1));
    payload = &fd_message;
  }

  iovec iov{const_cast<char*>(payload->data()), payload->size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (memfd) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    // The kernel holds its own reference to the file while the message is in flight, so closing
    // memfd on return does not lose the row.
    const int sent_fd = memfd.get();
    std::memcpy(CMSG_DATA(cmsg), &sent_fd, sizeof(int));
  }

  for (;;) {
    const ssize_t n = ::sendmsg(write_fd_.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) throw_errno("task queue: sendmsg");
    if (!wait_writable()) return false;
  }
  return true;
}

std::optional<Row> TaskQueue::take(const sigset_t* wait_mask) {
  // An inline message is at most k_inline_limit bytes with its marker, so it always fits. The
  // buffer is kept per thread to avoid an allocation for each row.
  thread_local std::vector<char> buffer(k_inline_limit + 64);
  for (;;) {
    pollfd pfd{read_fd_.get(), POLLIN, 0};
    if (::ppoll(&pfd, 1, nullptr, wait_mask) < 0) {
      if (errno == EINTR) return std::nullopt;
      throw_errno("task queue: ppoll");
    }
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Does not block: several consumers may wake for one message, and those that miss it must go
    // back to ppoll, where wait_mask applies.
    const ssize_t n = ::recvmsg(read_fd_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      // Another consumer took the message that woke us.
      if (errno == EAGAIN || errno == EINTR) continue;
      throw_errno("task queue: recvmsg");
    }
    int received_fd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&received_fd, CMSG_DATA(c), sizeof(int));
    }
    // Owns the descriptor from here on, so each return and throw below closes it; -1 stands for
    // none received.
    const Fd memfd(received_fd);
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || n < 1)
      throw std::runtime_error("task queue: malformed row message");

    if (buffer[0] == k_inline) return decode_row(buffer.data() + 1, static_cast<std::size_t>(n) - 1);
    if (buffer[0] != k_by_fd || !memfd || n != 1 + static_cast<ssize_t>(sizeof(std::uint64_t)))
      throw std::runtime_error("task queue: malformed row message");
    std::uint64_t size;
    std::memcpy(&size, buffer.data() + 1, sizeof size);
    struct stat info {};
    if (::fstat(memfd.get(), &info) != 0) throw_errno("task queue: fstat of a large row");
    // Checked before mapping, because touching a mapped page beyond the end of the file raises
    // SIGBUS instead of an error that can be caught.
    if (static_cast<std::uint64_t>(info.st_size) != size) throw std::runtime_error("task queue: large row of the wrong size");
    // mmap refuses a length of zero, so decode_row is left to report the missing count.
    if (size == 0) return decode_row(nullptr, 0);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, memfd.get(), 0);
    if (map == MAP_FAILED) throw_errno("task queue: mapping a large row");
    try {
      // The row holds copies of its texts, so it stays valid once the mapping is gone.
      Row row = decode_row(static_cast<const char*>(map), size);
      ::munmap(map, size);
      return row;
    } catch (...) {
      ::munmap(map, size);
      throw;
    }
  }
}

}  // namespace virn
