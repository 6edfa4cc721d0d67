// Sends the wide standard streams into strings for the life of the object.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace shelltest {

class CapturedConsole {
 public:
  CapturedConsole() : out_(std::wcout.rdbuf(out_text_.rdbuf())), err_(std::wcerr.rdbuf(err_text_.rdbuf())) {}
  ~CapturedConsole() {
    std::wcout.rdbuf(out_);
    std::wcerr.rdbuf(err_);
  }
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;
  std::wstring out() const { return out_text_.str(); }
  std::wstring err() const { return err_text_.str(); }

 private:
  std::wostringstream out_text_, err_text_;
  std::wstreambuf* out_;
  std::wstreambuf* err_;
};

}  // namespace shelltest
