// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <boost/outcome.hpp>
#include <system_error>

namespace outcome = BOOST_OUTCOME_V2_NAMESPACE;

namespace helper
{

// Value or std::error_code; value() on an error throws std::system_error.
template <class T> using result = outcome::result<T, std::error_code>;

} // namespace helper
