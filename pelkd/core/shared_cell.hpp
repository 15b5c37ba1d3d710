// Values that every published copy of the state shares with the live state: a
// reader holding an older copy still sees, and may raise, the current value.
#pragma once

#include <atomic>
#include <limits>
#include <memory>
#include <optional>

namespace pelkd {

// An optional number in a shared cell. restart() gives the holder a new cell and
// leaves older copies with the one they had, so that what they raise no longer
// counts. Absent is a NaN.
class SharedNumber {
 public:
  SharedNumber() : cell_(std::make_shared<std::atomic<double>>(kAbsent)) {}
  SharedNumber& operator=(std::optional<double> value) {
    cell_->store(value.value_or(kAbsent));
    return *this;
  }
  void reset() { cell_->store(kAbsent); }
  void restart(std::optional<double> value) { cell_ = std::make_shared<std::atomic<double>>(value.value_or(kAbsent)); }

  std::optional<double> get() const {
    double value = cell_->load();
    return value == value ? std::optional<double>(value) : std::nullopt;
  }
  bool has_value() const { return get().has_value(); }
  explicit operator bool() const { return has_value(); }
  double operator*() const { return *get(); }
  friend bool operator==(const SharedNumber& a, std::optional<double> b) { return a.get() == b; }

  // Raises the shared value to at least `value` and returns it; an absent value counts
  // as below everything. Const: the cell is shared, not part of the copy holding it.
  double raise_to(double value) const {
    return raise_unless_within(value, 0.0);
  }
  // raise_to, but leaves a value at most `tolerance` below `value` alone: a cell
  // raised by every request is then written about once per tolerance, not on every
  // one (each write takes the cache line from the other io threads).
  double raise_unless_within(double value, double tolerance) const {
    double current = cell_->load();
    while (current != current || current < value - tolerance) {
      if (cell_->compare_exchange_weak(current, value)) return value;
    }
    return current;
  }

 private:
  static constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();
  std::shared_ptr<std::atomic<double>> cell_;
};

}  // namespace pelkd
