#include "util/secret.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel::util {

namespace {

std::atomic<detail::WipedBufferReleaseObserver> g_wiped_release_observer{nullptr};

void observe_release(const char* data, std::size_t capacity) noexcept {
  if (data == nullptr) return;
  if (auto observer = g_wiped_release_observer.load(std::memory_order_acquire)) observer(data, capacity);
}

}  // namespace

void detail::set_wiped_buffer_release_observer(WipedBufferReleaseObserver observer) noexcept {
  g_wiped_release_observer.store(observer, std::memory_order_release);
}

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

WipedBuffer::WipedBuffer(std::size_t capacity) { reserve(capacity); }

WipedBuffer::~WipedBuffer() { clear(); }

WipedBuffer::WipedBuffer(WipedBuffer&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
  other.size_ = 0;
  other.capacity_ = 0;
}

WipedBuffer& WipedBuffer::operator=(WipedBuffer&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

void WipedBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  std::unique_ptr<char[]> fresh(new char[capacity]);
  if (size_ != 0) std::memcpy(fresh.get(), data_.get(), size_);
  secure_wipe(data_.get(), capacity_);
  observe_release(data_.get(), capacity_);
  data_ = std::move(fresh);
  capacity_ = capacity;
}

void WipedBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) {
    std::size_t want = size_ + bytes.size();
    std::size_t doubled = capacity_ > (SIZE_MAX / 2) ? SIZE_MAX : capacity_ * 2;
    reserve(doubled > want ? doubled : want);
  }
  std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void WipedBuffer::clear() noexcept {
  secure_wipe(data_.get(), capacity_);
  observe_release(data_.get(), capacity_);
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

namespace {

class ScopedFd {
 public:
  explicit ScopedFd(int fd) noexcept : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

error::IoError invalid_data(const char* text) { return error::IoError{error::IoErrorKind::InvalidData, text}; }

}  // namespace

std::expected<WipedBuffer, error::IoError> read_secret_file(const std::filesystem::path& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(error::IoError::from_errno(errno));

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(error::IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(error::IoError::from_errno(EISDIR));

  WipedBuffer buf;
  std::size_t hint = 256;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSecretFileBytes) {
      return std::unexpected(invalid_data("file is too large"));
    }
    hint = static_cast<std::size_t>(st.st_size) + 1;  // +1 sees the end in one read
  }
  buf.reserve(hint);

  for (;;) {
    if (buf.size() == buf.capacity()) {
      if (buf.capacity() > kMaxSecretFileBytes) return std::unexpected(invalid_data("file is too large"));
      buf.reserve(buf.capacity() * 2);
    }
    ssize_t n = ::read(fd.get(), buf.data() + buf.size(), buf.capacity() - buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error::IoError::from_errno(errno));
    }
    if (n == 0) break;
    buf.set_size(buf.size() + static_cast<std::size_t>(n));
    if (buf.size() > kMaxSecretFileBytes) return std::unexpected(invalid_data("file is too large"));
  }

  if (!is_valid_utf8(buf.view())) return std::unexpected(invalid_data("stream did not contain valid UTF-8"));
  return buf;
}

}  // namespace vantrel::util
