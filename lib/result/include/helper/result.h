// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Configure chose Boost's Outcome or the standalone one (boards without Boost 1.70).
#ifdef KAVO_OUTCOME_STANDALONE
#include <outcome.hpp>
namespace outcome = OUTCOME_V2_NAMESPACE;
#else
#include <boost/outcome.hpp>
namespace outcome = BOOST_OUTCOME_V2_NAMESPACE;
#endif
#include <system_error>

namespace helper
{

// Value or std::error_code; value() on an error throws std::system_error.
template <class T> using result = outcome::result<T, std::error_code>;

} // namespace helper
