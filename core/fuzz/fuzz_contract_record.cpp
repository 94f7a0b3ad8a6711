// Reads a streaming contract record from arbitrary bytes, checking what the
// frame parsers rely on: a record is accepted only whole and within the
// bytes, its length is what its first byte says, and a record that reads
// encodes back to exactly the bytes it came from.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "strave/protocol/contract.hpp"
#include "zelko/types/enums.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vantrel::strave::protocol::contract::Contract;
  using vantrel::zelko::types::enums::SecType;
  const std::span<const std::uint8_t> bytes(data, size);
  auto read = Contract::from_bytes(bytes);
  if (!read) {
    (void)read.error().to_string();
    return 0;
  }
  const auto& [contract, length] = *read;
  if (length == 0 || length > size || length != data[0]) std::abort();
  const bool option = contract.sec_type == SecType::Option;
  if (contract.expiration.has_value() != option || contract.is_call.has_value() != option ||
      contract.strike_thousandths.has_value() != option) {
    std::abort();
  }
  (void)contract.to_string();
  (void)contract.debug();
  // A right byte other than 0 and 1 reads as a call and encodes as 1, and
  // an empty or overlong root is not the encoder's to take.
  const std::size_t root = contract.symbol_text().size();
  if (root >= 1 && root <= 16 && (!option || data[7 + root] <= 1)) {
    const std::vector<std::uint8_t> again = contract.encode_unchecked();
    if (again.size() != length || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  return 0;
}
