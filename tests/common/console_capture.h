#pragma once
// Capturing the foundation's console log in tests.

#include <iostream>
#include <sstream>
#include <string>

// Captures what the console log writes to std::cout while it lives.
class CoutCapture {
 public:
  CoutCapture() : m_old(std::cout.rdbuf(m_buf.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(m_old); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  std::string text() const { return m_buf.str(); }

 private:
  std::ostringstream m_buf;
  std::streambuf* m_old;
};

// Pattern of the time stamp that opens every console line.
inline const char* const kStampPattern =
    R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.(0|[1-9]\d{0,2})\] )";
