velkor_module(NAME reply_schemas
  SOURCES reply_schemas.hpp reply_schemas.cpp
  IMPORTS platform_schema)
