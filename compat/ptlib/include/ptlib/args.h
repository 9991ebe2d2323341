// PArgList: command-line options and parameters.
//
// Option string: a sequence of entries, each
//   x          letter option without value (old style, no terminator)
//   x.  x:     letter option without / with a value
//   x-name.    letter plus long name, no value ("l-list-device." is fine)
//   x-name:    letter plus long name, with a value
//   -name. -name:  long name only
// e.g. "c-console.1-mv1.-demo.d-device:" or "w-workingdir:k-keepalive:d-devices.h-help.".
// Blanks in the option string are ignored; malformed entries are skipped.
//
// Arguments: "-abc" sets letter flags; a letter taking a value takes the rest
// of the word ("-k20") or else the next word ("-k 20"). "--name value" and
// "--name=value" for long names. "--" ends the options; a lone "-" is a
// parameter. Unknown options and missing values are recorded as parse
// errors (GetParseError) and otherwise skipped. With optionsBeforeParams the
// first parameter ends the options; otherwise options and parameters mix.
// A value option given several times yields all values joined by '\n'.
#pragma once

#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <string>
#include <vector>

class PArgList : public PObject {
  PCLASSINFO(PArgList, PObject)

 public:
  // Arguments split from a string at blanks (double quotes group words).
  PArgList(const char* theArgStr = nullptr, const char* argumentSpec = nullptr, bool optionsBeforeParams = false);
  PArgList(const PString& theArgStr, const char* argumentSpec = nullptr, bool optionsBeforeParams = false);
  // argv[0] is the program name; the arguments start at argv[1].
  PArgList(int argc, char** argv, const char* argumentSpec = nullptr, bool optionsBeforeParams = false);

  void SetArgs(const PString& argStr);
  void SetArgs(int argc, char** argv);
  void SetArgs(const PStringArray& args);

  // Parses the arguments against the option string; false on a parse error
  // (the options and parameters that could be read are still available).
  virtual bool Parse(const char* argumentSpec, bool optionsBeforeParams = false);
  bool Parse(const PString& argumentSpec, bool optionsBeforeParams = false)
  {
    return Parse(argumentSpec.c_str(), optionsBeforeParams);
  }

  PINDEX GetOptionCount(char option) const;
  PINDEX GetOptionCount(const char* option) const;
  PINDEX GetOptionCount(const PString& option) const { return GetOptionCount(option.c_str()); }
  bool HasOption(char option) const { return GetOptionCount(option) > 0; }
  bool HasOption(const char* option) const { return GetOptionCount(option) > 0; }
  bool HasOption(const PString& option) const { return GetOptionCount(option) > 0; }
  // Value(s) of an option; dflt when the option was not given.
  PString GetOptionString(char option, const char* dflt = nullptr) const;
  PString GetOptionString(const char* option, const char* dflt = nullptr) const;
  PString GetOptionString(const PString& option, const char* dflt = nullptr) const
  {
    return GetOptionString(option.c_str(), dflt);
  }

  // Parameters (the words that are not options).
  PINDEX GetCount() const { return static_cast<PINDEX>(m_parameters.size() - m_shift); }
  // Empty when out of range.
  PString GetParameter(PINDEX num) const;
  PString operator[](PINDEX num) const { return GetParameter(num); }
  PStringArray GetParameters(PINDEX first = 0, PINDEX last = P_MAX_INDEX) const;
  // Drops sh parameters from the front (negative: nothing).
  void Shift(int sh);
  PArgList& operator<<(int sh)
  {
    Shift(sh);
    return *this;
  }

  const PString& GetProgramName() const { return m_programName; }
  // Every argument word as given (program name excluded).
  const PStringArray& GetArgs() const { return m_args; }
  // Description of the parse errors, empty when there were none.
  const PString& GetParseError() const { return m_parseError; }
  bool HasParseError() const { return !m_parseError.IsEmpty(); }

  void PrintOn(std::ostream& strm) const override;

 private:
  struct OptionSpec {
    char letter = '\0';  // '\0' when only a long name
    std::string name;  // empty when only a letter
    bool hasValue = false;
    PINDEX count = 0;
    std::vector<std::string> values;
  };
  OptionSpec* FindLetter(char letter);
  OptionSpec* FindName(const std::string& name);
  const OptionSpec* FindLetter(char letter) const;
  const OptionSpec* FindName(const std::string& name) const;
  void AddError(const std::string& text);

  PString m_programName;
  PStringArray m_args;
  std::vector<OptionSpec> m_options;
  std::vector<PString> m_parameters;
  size_t m_shift = 0;
  PString m_parseError;
};
