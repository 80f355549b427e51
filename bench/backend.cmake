velkor_bench(NAME backend SOURCES backend_bench.cpp
             IMPORTS firebase firebase_config env balance analytics browser_sign_in platform_runtime
                     platform_net platform_tui velkor_test_emulator PkgConfig::SODIUM)
