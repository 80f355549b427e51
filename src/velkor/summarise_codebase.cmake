# The summaries database's writer for now; the job, the selection and the model requests join it
# (with their imports: ask_model llm model_call platform_misc platform_tokens).
velkor_module(NAME summarise_codebase
  SOURCES summarise_codebase.hpp summarise_codebase/db_writer.cpp
  IMPORTS enums reply_schemas env utils platform_runtime platform_text platform_store
          nlohmann_json::nlohmann_json)
