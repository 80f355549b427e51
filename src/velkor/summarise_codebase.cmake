velkor_module(NAME summarise_codebase
  SOURCES summarise_codebase.hpp summarise_codebase/db_writer.cpp summarise_codebase/select_files.cpp
          summarise_codebase/group_summaries.cpp summarise_codebase/file_summaries.cpp
          summarise_codebase/summaries_job.cpp
  IMPORTS ask_model enums llm reply_schemas env utils model_call platform_runtime platform_text
          platform_store platform_misc platform_tokens nlohmann_json::nlohmann_json)
