// PArgList: option strings and argument parsing.
#include <ptlib/args.h>

#include <algorithm>
#include <cctype>

namespace {

bool IsSpecBlank(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Splits at blanks; double quotes group words and are removed.
PStringArray SplitArgs(const char* text)
{
  PStringArray args;
  if (text == nullptr)
    return args;
  std::string word;
  bool inWord = false, quoted = false;
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    if (c == '"') {
      quoted = !quoted;
      // Set by the quote itself, so that "" yields an empty argument instead of nothing.
      inWord = true;
    } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
      if (inWord)
        args.AppendString(PString(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord)
    args.AppendString(PString(word));
  return args;
}

}  // namespace

PArgList::PArgList(const char* theArgStr, const char* argumentSpec, bool optionsBeforeParams)
{
  SetArgs(PString(theArgStr));
  // A null specification skips Parse, which leaves every argument a parameter, as SetArgs set them
  // up.
  if (argumentSpec != nullptr)
    Parse(argumentSpec, optionsBeforeParams);
}

PArgList::PArgList(const PString& theArgStr, const char* argumentSpec, bool optionsBeforeParams)
{
  SetArgs(theArgStr);
  if (argumentSpec != nullptr)
    Parse(argumentSpec, optionsBeforeParams);
}

PArgList::PArgList(int argc, char** argv, const char* argumentSpec, bool optionsBeforeParams)
{
  SetArgs(argc, argv);
  if (argumentSpec != nullptr)
    Parse(argumentSpec, optionsBeforeParams);
}

void PArgList::SetArgs(const PString& argStr)
{
  SetArgs(SplitArgs(argStr.c_str()));
}

void PArgList::SetArgs(int argc, char** argv)
{
  PStringArray args;
  // The program name is kept apart from m_args, so parameter 0 is the first real argument.
  m_programName = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? PString(argv[0]) : PString();
  for (int i = 1; argv != nullptr && i < argc; ++i)
    if (argv[i] != nullptr)
      args.AppendString(argv[i]);
  SetArgs(args);
}

void PArgList::SetArgs(const PStringArray& args)
{
  m_args = args;
  // Option definitions and their counts go with the old arguments; until Parse runs again, each
  // argument counts as a parameter.
  m_options.clear();
  m_parameters.assign(m_args.begin(), m_args.end());
  m_shift = 0;
  m_parseError.MakeEmpty();
}

// Errors gather one per line, because Parse carries on after a bad option and reports all it
// finds.
void PArgList::AddError(const std::string& text)
{
  if (!m_parseError.IsEmpty())
    m_parseError += '\n';
  m_parseError += text.c_str();
}

// The result points into m_options, so adding an option may invalidate it; Parse keeps such
// pointers only once its table is complete.
PArgList::OptionSpec* PArgList::FindLetter(char letter)
{
  for (OptionSpec& o : m_options)
    if (o.letter != '\0' && o.letter == letter)
      return &o;
  return nullptr;
}

PArgList::OptionSpec* PArgList::FindName(const std::string& name)
{
  for (OptionSpec& o : m_options)
    if (!o.name.empty() && o.name == name)
      return &o;
  return nullptr;
}

const PArgList::OptionSpec* PArgList::FindLetter(char letter) const
{
  // The cast is harmless: the non-const overload only searches.
  return const_cast<PArgList*>(this)->FindLetter(letter);
}

const PArgList::OptionSpec* PArgList::FindName(const std::string& name) const
{
  return const_cast<PArgList*>(this)->FindName(name);
}

// Builds the option table from the specification, then sorts m_args into options and parameters.
// m_args itself is not changed, so the same arguments can be parsed again with another
// specification. Returns false when any error was recorded, though valid options and parameters
// are still stored.
bool PArgList::Parse(const char* argumentSpec, bool optionsBeforeParams)
{
  m_options.clear();
  m_parameters.clear();
  m_shift = 0;
  m_parseError.MakeEmpty();

  // 1. The option string.
  std::string spec(argumentSpec != nullptr ? argumentSpec : "");
  size_t pos = 0;
  while (pos < spec.size()) {
    char c = spec[pos];
    if (IsSpecBlank(c) || c == '.' || c == ':') {  // blanks and stray terminators
      ++pos;
      continue;
    }
    // An entry is a letter, a "-name" or both, then "." for a flag or ":" for an option with a
    // value. "v-verbose.o:" defines flag v, also called verbose, and o, which takes a value.
    OptionSpec o;
    if (c != '-') {
      o.letter = c;
      ++pos;
    }
    if (pos < spec.size() && spec[pos] == '-') {
      // Only "." or ":" ends a long name; a blank would become part of it.
      size_t end = spec.find_first_of(".:", pos + 1);
      if (end == std::string::npos)
        end = spec.size();
      o.name = spec.substr(pos + 1, end - pos - 1);
      pos = end;
    }
    if (pos < spec.size() && (spec[pos] == '.' || spec[pos] == ':')) {
      o.hasValue = spec[pos] == ':';
      ++pos;
    }
    if (o.letter == '\0' && o.name.empty())
      continue;  // a lone "-"
    // One clash drops the whole entry: after "v-verbose.", the entry "v-version." adds nothing,
    // and --version stays unknown.
    if ((o.letter != '\0' && FindLetter(o.letter) != nullptr) || (!o.name.empty() && FindName(o.name) != nullptr))
      continue;  // first definition wins
    m_options.push_back(std::move(o));
  }

  // 2. The arguments.
  bool optionsDone = false;
  const PINDEX argc = m_args.GetSize();
  for (PINDEX i = 0; i < argc; ++i) {
    std::string arg(m_args[i].c_str());
    // A lone "-" and an empty argument are parameters, not options.
    if (optionsDone || arg.size() < 2 || arg[0] != '-') {
      m_parameters.push_back(m_args[i]);
      if (optionsBeforeParams)
        optionsDone = true;
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    if (arg[1] == '-') {
      std::string name = arg.substr(2);
      std::string value;
      bool hasInline = false;
      // Only the first "=" splits, so --out=a=b gives out the value "a=b"; --out= gives an empty
      // value, which still counts as given.
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        hasInline = true;
      }
      OptionSpec* o = FindName(name);
      if (o == nullptr) {
        AddError("unknown option \"--" + name + "\"");
        continue;
      }
      if (!o->hasValue) {
        if (hasInline)
          AddError("option \"--" + name + "\" takes no value");
        // The flag is counted even when an unwanted value was reported.
        ++o->count;
        continue;
      }
      if (!hasInline) {
        if (i + 1 >= argc) {
          AddError("option \"--" + name + "\" requires a value");
          continue;
        }
        // The next argument is taken whatever it looks like, even "--" or "-x", and the increment
        // keeps the outer loop from reading it again.
        value = m_args[++i].c_str();
      }
      ++o->count;
      o->values.push_back(value);
      continue;
    }
    // Letters may be bundled. With flag v and value option o, "-vofile" counts v and gives o the
    // value "file"; "-vo file" does the same using the next argument.
    for (size_t k = 1; k < arg.size(); ++k) {
      OptionSpec* o = FindLetter(arg[k]);
      if (o == nullptr) {
        AddError(std::string("unknown option \"-") + arg[k] + "\"");
        continue;
      }
      if (!o->hasValue) {
        ++o->count;
        continue;
      }
      std::string value;
      if (k + 1 < arg.size()) {
        value = arg.substr(k + 1);
      } else if (i + 1 < argc) {
        value = m_args[++i].c_str();
      } else {
        AddError(std::string("option \"-") + arg[k] + "\" requires a value");
        break;
      }
      ++o->count;
      o->values.push_back(value);
      // The value used up the rest of the argument, so no letters are left to read.
      break;
    }
  }
  return m_parseError.IsEmpty();
}

// An undefined option and one that was not given both return 0.
PINDEX PArgList::GetOptionCount(char option) const
{
  const OptionSpec* o = FindLetter(option);
  return o != nullptr ? o->count : 0;
}

PINDEX PArgList::GetOptionCount(const char* option) const
{
  if (option == nullptr)
    return 0;
  const OptionSpec* o = FindName(option);
  if (o == nullptr && option[0] != '\0' && option[1] == '\0')
    o = FindLetter(option[0]);  // a one-character name may be the letter
  return o != nullptr ? o->count : 0;
}

// A repeated option keeps all its values in order: -o a -o b reads back as "a" and "b" on separate
// lines.
static PString JoinValues(const std::vector<std::string>& values)
{
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      out += '\n';
    out += values[i];
  }
  return PString(out);
}

PString PArgList::GetOptionString(char option, const char* dflt) const
{
  const OptionSpec* o = FindLetter(option);
  // The default stands only for an option not given; a flag that was given returns an empty
  // string, since it has no values.
  if (o == nullptr || o->count == 0)
    return PString(dflt);
  return JoinValues(o->values);
}

PString PArgList::GetOptionString(const char* option, const char* dflt) const
{
  if (option == nullptr)
    return PString(dflt);
  const OptionSpec* o = FindName(option);
  if (o == nullptr && option[0] != '\0' && option[1] == '\0')
    o = FindLetter(option[0]);
  if (o == nullptr || o->count == 0)
    return PString(dflt);
  return JoinValues(o->values);
}

PString PArgList::GetParameter(PINDEX num) const
{
  if (num < 0)
    return PString();
  // Numbers are relative to the shift: after Shift(2), parameter 0 is the third one. Past the end
  // the result is empty.
  size_t i = m_shift + static_cast<size_t>(num);
  return i < m_parameters.size() ? m_parameters[i] : PString();
}

PStringArray PArgList::GetParameters(PINDEX first, PINDEX last) const
{
  PStringArray out;
  if (first < 0)
    first = 0;
  // last is inclusive, and a range beyond the end is cut short.
  for (PINDEX i = first; i <= last && i < GetCount(); ++i)
    out.AppendString(GetParameter(i));
  return out;
}

void PArgList::Shift(int sh)
{
  if (sh <= 0)
    return;
  // Stops at the end of the list, so shifting too far leaves no parameters.
  m_shift = std::min(m_parameters.size(), m_shift + static_cast<size_t>(sh));
}

// Prints the arguments as they were set, options included and without quotes, so one holding
// blanks would not split back the same way.
void PArgList::PrintOn(std::ostream& strm) const
{
  for (PINDEX i = 0; i < m_args.GetSize(); ++i) {
    if (i > 0)
      strm << ' ';
    strm << m_args[i];
  }
}
