velkor_bench(NAME net SOURCES net_bench.cpp
             IMPORTS platform_net platform_runtime settings_contract velkor_test_emulator PkgConfig::SODIUM
                     OpenSSL::SSL)
