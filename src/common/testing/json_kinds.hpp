// Equality of two JSON values that also holds their kinds apart: nlohmann's
// own == takes 1, 1u and 1.0 for one value, and -0.0 for 0.0. For tests and
// fuzz targets that compare two readers.
#pragma once

#include <cmath>

#include <nlohmann/json.hpp>

namespace qv::testing {

template <class J>
bool same_json(const J& a, const J& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case J::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x.key() != y.key() || !same_json(x.value(), y.value())) return false;
      return true;
    }
    case J::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_json(a[i], b[i])) return false;
      return true;
    }
    case J::value_t::number_float: {
      const auto x = a.template get<double>(), y = b.template get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default: return a == b;
  }
}

}  // namespace qv::testing
