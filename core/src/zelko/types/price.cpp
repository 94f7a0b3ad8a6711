#include "zelko/types/price.hpp"

namespace vantrel::zelko::types::price {

std::string PriceError::to_string() const {
  return fmt::format("price_type {} outside valid range [0, {}]", price_type, static_cast<int>(MAX_PRICE_TYPE));
}

}  // namespace vantrel::zelko::types::price
