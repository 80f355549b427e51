velkor_module(NAME tips SOURCES tips.hpp)
