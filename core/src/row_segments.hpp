#pragma once
// The rows of one result in order, held as a few runs of contiguous records
// rather than as one: a large response keeps the parts it was parsed into,
// so its records are written once and never joined into a second buffer of
// the same size (which would hold the rows twice at its peak, and clear as
// many fresh pages again). Reads go through an index, an iterator, or one
// span per run for the loops that want contiguous records.
//
// Guarantees:
// - Value semantics, as a vector's: a copy holds its own records, joined
//   into one run; a move takes the runs and leaves the source empty.
// - A record never moves while it is held, and every run holds at least one.
// - Each run's memory goes back through the owner it was added with, when
//   the rows are cleared or destroyed.

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantrel::columns {

// What keeps one run's memory, released when the run goes: a vector the
// rows adopted, or storage of the collector's own (see RowParts).
using RunOwner = std::unique_ptr<void, void (*)(void*) noexcept>;

template <class T>
class RowSegments {
  struct Run {
    T* data;
    std::size_t first;  // index of its first record in the whole
    std::size_t size;   // at least 1
    RunOwner owner;
  };

  template <bool Const>
  class Iter {
    using Rows = std::conditional_t<Const, const RowSegments, RowSegments>;

   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const T&, T&>;
    using pointer = std::conditional_t<Const, const T*, T*>;

    Iter() = default;
    Iter(Rows* rows, std::size_t i) noexcept : rows_(rows), i_(i), run_(rows->run_of(i)) {}
    operator Iter<true>() const noexcept
      requires(!Const)
    {
      return Iter<true>(rows_, i_, run_);
    }

    reference operator*() const noexcept {
      const Run& r = rows_->runs_[run_];
      return r.data[i_ - r.first];
    }
    pointer operator->() const noexcept { return &**this; }
    reference operator[](difference_type n) const noexcept { return *(*this + n); }

    Iter& operator++() noexcept {
      const Run& r = rows_->runs_[run_];
      if (++i_ == r.first + r.size) ++run_;
      return *this;
    }
    Iter operator++(int) noexcept {
      Iter was = *this;
      ++*this;
      return was;
    }
    Iter& operator--() noexcept {
      if (run_ == rows_->runs_.size() || i_ == rows_->runs_[run_].first) --run_;
      --i_;
      return *this;
    }
    Iter operator--(int) noexcept {
      Iter was = *this;
      --*this;
      return was;
    }
    Iter& operator+=(difference_type n) noexcept {
      i_ = static_cast<std::size_t>(static_cast<difference_type>(i_) + n);
      run_ = rows_->run_of(i_);
      return *this;
    }
    Iter& operator-=(difference_type n) noexcept { return *this += -n; }
    friend Iter operator+(Iter it, difference_type n) noexcept { return it += n; }
    friend Iter operator+(difference_type n, Iter it) noexcept { return it += n; }
    friend Iter operator-(Iter it, difference_type n) noexcept { return it -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) noexcept {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const Iter& a, const Iter& b) noexcept { return a.i_ == b.i_; }
    friend auto operator<=>(const Iter& a, const Iter& b) noexcept { return a.i_ <=> b.i_; }

   private:
    friend class Iter<!Const>;
    Iter(Rows* rows, std::size_t i, std::size_t run) noexcept : rows_(rows), i_(i), run_(run) {}

    Rows* rows_ = nullptr;
    std::size_t i_ = 0;
    std::size_t run_ = 0;  // the run holding record i_; the run count at the end
  };

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  RowSegments() noexcept = default;
  // Adopts the vector's records as one run, without copying them. Only a
  // vector given up converts: rows from one still in use are a copy, spelt
  // out as one.
  RowSegments(std::vector<T>&& rows) {  // NOLINT(google-explicit-constructor): a vector is rows
    if (rows.empty()) return;
    auto held = std::make_unique<std::vector<T>>(std::move(rows));
    T* data = held->data();
    const std::size_t n = held->size();
    append_run(data, n, RunOwner(held.release(), &free_vector));
  }
  RowSegments(const RowSegments& other) : RowSegments(other.to_vector()) {}
  RowSegments& operator=(const RowSegments& other) {
    if (this != &other) *this = RowSegments(other);
    return *this;
  }
  RowSegments(RowSegments&& other) noexcept
      : runs_(std::move(other.runs_)), size_(std::exchange(other.size_, 0)) {
    other.runs_.clear();
  }
  RowSegments& operator=(RowSegments&& other) noexcept {
    if (this != &other) {
      runs_ = std::move(other.runs_);
      other.runs_.clear();
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~RowSegments() = default;

  // Appends `n` records at `data`, kept alive by `owner`. An empty run is
  // not kept: its owner is released at once. Only the bookkeeping can fail
  // (std::bad_alloc), and then `owner` is released and nothing is added.
  void append_run(T* data, std::size_t n, RunOwner owner) {
    if (n == 0) return;
    runs_.push_back(Run{data, size_, n, std::move(owner)});
    size_ += n;
  }

  // Appends every run of `other`, which is left empty; no record is copied.
  void splice(RowSegments&& other) {
    if (other.empty()) return;
    runs_.reserve(runs_.size() + other.runs_.size());
    for (Run& r : other.runs_) {
      r.first += size_;
      runs_.push_back(std::move(r));
    }
    size_ += std::exchange(other.size_, 0);
    other.runs_.clear();
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  T& operator[](std::size_t i) noexcept {
    Run& r = runs_[run_of(i)];
    return r.data[i - r.first];
  }
  const T& operator[](std::size_t i) const noexcept {
    const Run& r = runs_[run_of(i)];
    return r.data[i - r.first];
  }
  T& front() noexcept { return runs_.front().data[0]; }
  const T& front() const noexcept { return runs_.front().data[0]; }
  T& back() noexcept { return runs_.back().data[runs_.back().size - 1]; }
  const T& back() const noexcept { return runs_.back().data[runs_.back().size - 1]; }

  iterator begin() noexcept { return iterator(this, 0); }
  iterator end() noexcept { return iterator(this, size_); }
  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, size_); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  // The runs, in order: run(0) .. run(run_count() - 1) cover every record.
  std::size_t run_count() const noexcept { return runs_.size(); }
  std::span<T> run(std::size_t k) noexcept { return {runs_[k].data, runs_[k].size}; }
  std::span<const T> run(std::size_t k) const noexcept { return {runs_[k].data, runs_[k].size}; }

  // Every record in one vector: copied, or taken without a copy when the
  // rows are one adopted vector.
  std::vector<T> to_vector() const& {
    std::vector<T> out;
    out.reserve(size_);
    for (const Run& r : runs_) out.insert(out.end(), r.data, r.data + r.size);
    return out;
  }
  std::vector<T> to_vector() && {
    if (runs_.size() == 1 && runs_.front().owner.get_deleter() == &free_vector) {
      std::vector<T> out = std::move(*static_cast<std::vector<T>*>(runs_.front().owner.get()));
      clear();
      return out;
    }
    std::vector<T> out = std::as_const(*this).to_vector();
    clear();
    return out;
  }

  void clear() noexcept {
    runs_.clear();
    size_ = 0;
  }

  friend bool operator==(const RowSegments& a, const RowSegments& b)
    requires std::equality_comparable<T>
  {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const RowSegments& a, const std::vector<T>& b)
    requires std::equality_comparable<T>
  {
    return a.size_ == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  static void free_vector(void* p) noexcept { delete static_cast<std::vector<T>*>(p); }

  // The run holding record i, or the run count for i == size().
  std::size_t run_of(std::size_t i) const noexcept {
    if (runs_.size() <= 1 || i < runs_.front().size) return i < size_ ? 0 : runs_.size();
    if (i >= size_) return runs_.size();
    const auto it = std::upper_bound(runs_.begin(), runs_.end(), i,
                                     [](std::size_t at, const Run& r) { return at < r.first; });
    return static_cast<std::size_t>(it - runs_.begin()) - 1;
  }

  std::vector<Run> runs_;
  std::size_t size_ = 0;
};

}  // namespace vantrel::columns
