#pragma once
// The developer rate and the hours it prices.

#include <string>

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::utils {

// The developer's hourly rate: dev_rate of the file (of the live project_config when the file
// cannot be read) when it is a finite number above 0, else env::DEFAULT_DEV_RATE; a stored value
// that is no such number logs a warning. Never raises.
double get_dev_rate(env::App& app);
// "<H>h <M>m" of the hours rounded to whole minutes (halves away from zero); "0h 0m" for negative
// or non-finite input.
std::string format_hours_to_h_m(double hours);
// The rate without decimals when it is whole ("100"), else with exactly two ("87.50"); no
// thousands separators.
std::string rate_display(double rate);

}  // namespace velkor::utils
