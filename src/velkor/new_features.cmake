velkor_module(NAME new_features SOURCES new_features.hpp)
