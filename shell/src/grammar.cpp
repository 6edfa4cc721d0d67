// The command-line grammar, written with a few parser combinators whose
// backtracking decides the error positions:
//   a >> b   sequence; a failure leaves the input where the failing part stopped
//   a | b    alternative; the input goes back before b is tried (not after b fails)
//   *a, +a   repetition; a failed round gives its input back (the first round of +a does not)
//   !a       optional; gives its input back when a fails
//   lit(w)   a keyword, case-insensitive; stops at its first differing character
//   expect(t, a)  a must match here, else a parse error of type t where a stopped
// So "RTP /PAUSE" fails inside "/start" | "/stop" at the 'P' of PAUSE, and the
// error points there.
#include "shell/grammar.h"

#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "shell/commands.h"
#include "shell/scan_command.h"

namespace shell {
namespace {

struct ParserError {
  std::int32_t type;
  const wchar_t* where;
};

struct Scanner {
  const wchar_t* first;
  const wchar_t* last;
  const wchar_t* cur;
  bool at_end() const { return cur == last; }
};

bool IsSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

class P {
 public:
  using Fn = std::function<bool(Scanner&)>;
  P() = default;
  explicit P(Fn f) : f_(std::make_shared<const Fn>(std::move(f))) {}
  bool operator()(Scanner& s) const { return (*f_)(s); }

 private:
  std::shared_ptr<const Fn> f_;
};

P operator>>(P a, P b) {
  return P([a, b](Scanner& s) { return a(s) && b(s); });
}

P operator|(P a, P b) {
  return P([a, b](Scanner& s) {
    const wchar_t* save = s.cur;
    if (a(s)) return true;
    s.cur = save;
    return b(s);
  });
}

P operator*(P a) {
  return P([a](Scanner& s) {
    for (;;) {
      const wchar_t* save = s.cur;
      if (!a(s)) {
        s.cur = save;
        return true;
      }
      if (s.cur == save) return true;  // a round that takes nothing would repeat forever
    }
  });
}

P operator+(P a) { return a >> *a; }

P operator!(P a) {
  return P([a](Scanner& s) {
    const wchar_t* save = s.cur;
    if (!a(s)) s.cur = save;
    return true;
  });
}

P expect(error_type type, P a) {
  return P([type, a](Scanner& s) {
    if (!a(s)) throw ParserError{type, s.cur};
    return true;
  });
}

// Matches `a` without taking its input.
P peek(P a) {
  return P([a](Scanner& s) {
    const wchar_t* save = s.cur;
    const bool hit = a(s);
    s.cur = save;
    return hit;
  });
}

P lit(std::wstring_view keyword) {
  return P([keyword](Scanner& s) {
    for (wchar_t k : keyword) {
      if (s.at_end() || FoldAscii(*s.cur) != k) return false;
      ++s.cur;
    }
    return true;
  });
}

P exact(std::wstring_view text) {
  return P([text](Scanner& s) {
    for (wchar_t k : text) {
      if (s.at_end() || *s.cur != k) return false;
      ++s.cur;
    }
    return true;
  });
}

P one_if(std::function<bool(wchar_t)> pred) {
  return P([pred](Scanner& s) {
    if (s.at_end() || !pred(*s.cur)) return false;
    ++s.cur;
    return true;
  });
}

P ch(wchar_t c) {
  return one_if([c](wchar_t x) { return x == c; });
}
// One character that is not in `set`.
P none_of(std::wstring_view set) {
  return one_if([set](wchar_t x) { return set.find(x) == std::wstring_view::npos; });
}
// One character of `set`, case-insensitive.
P one_of(std::wstring_view set) {
  return one_if([set](wchar_t x) { return set.find(FoldAscii(x)) != std::wstring_view::npos; });
}
P digit() {
  return one_if([](wchar_t x) { return x >= L'0' && x <= L'9'; });
}
P eoi() {
  return P([](Scanner& s) { return s.at_end(); });
}

// The first keyword that matches; list longer keywords before their prefixes.
P any_lit(std::initializer_list<std::wstring_view> keywords) {
  P result;
  bool first = true;
  for (auto k : keywords) {
    result = first ? lit(k) : (result | lit(k));
    first = false;
  }
  return result;
}

// A word (up to a space) taken as a path or an update source. One that begins
// with '/' is refused when its option word (behind the slash, up to ':' or the
// end of the word) is in `reserved`. At least `min_length` characters; a word
// that begins with one of `no_lead` is refused.
P word(std::shared_ptr<const std::set<std::wstring>> reserved, std::size_t min_length, std::wstring_view stop,
       std::wstring_view no_lead) {
  return P([reserved, min_length, stop, no_lead](Scanner& s) {
    if (s.at_end() || stop.find(*s.cur) != std::wstring_view::npos || no_lead.find(*s.cur) != std::wstring_view::npos)
      return false;
    if (*s.cur == L'/' && reserved) {
      std::wstring option;
      for (const wchar_t* p = s.cur + 1; p != s.last && *p != L' ' && *p != L':'; ++p) option.push_back(FoldAscii(*p));
      if (reserved->count(option)) return false;
    }
    const wchar_t* start = s.cur;
    while (!s.at_end() && stop.find(*s.cur) == std::wstring_view::npos) ++s.cur;
    return static_cast<std::size_t>(s.cur - start) >= min_length;
  });
}

using Action = std::function<P(P)>;

class Grammar {
 public:
  explicit Grammar(ParsedCommand& parsed) : parsed_(&parsed) {}

  P command_line() {
    return *sp() >> expect(unknown_command, exact(L"/?") | help() | start_stop(L"start") | start_stop(L"stop") |
                                                scancritical() | scan() | task() | rtp() | update() |
                                                bare(L"rollback") | trace() | dump() | file_command(L"import") |
                                                file_command(L"export") | bare(L"fbreset"));
  }

 private:
  // ---- semantic actions ----------------------------------------------------

  P name(std::wstring_view keyword) {
    ParsedCommand* parsed = parsed_;
    return act(lit(keyword), [parsed](const wchar_t* b, const wchar_t* e) {
      if (parsed) parsed->name.assign(b, e);
    });
  }

  Action arg() {
    ParsedCommand* parsed = parsed_;
    return [parsed](P p) {
      return act(p, [parsed](const wchar_t* b, const wchar_t* e) {
        if (parsed && b != e) parsed->arguments.emplace_back(b, e);
      });
    };
  }

  Action opt(std::wstring key) {
    ParsedCommand* parsed = parsed_;
    return [parsed, key](P p) {
      return act(p, [parsed, key](const wchar_t* b, const wchar_t* e) {
        if (parsed && !parsed->options.emplace(key, std::wstring(b, e)).second) throw ParserError{repeated_option, b};
      });
    };
  }

  static P act(P p, std::function<void(const wchar_t*, const wchar_t*)> f) {
    return P([p, f](Scanner& s) {
      const wchar_t* start = s.cur;
      if (!p(s)) return false;
      f(start, s.cur);
      return true;
    });
  }

  // ---- white space and value forms ------------------------------------------

  static P sp() { return one_if(IsSpace); }
  static P spaces() { return +sp(); }
  static P word_end() { return peek(eoi() | ch(L' ')); }

  // A quotation mark: the straight one, or the typographic pair as the usage
  // texts print it (either of them opens or closes a quoted text).
  static P quote() {
    return one_if([](wchar_t x) { return IsQuoteMark(x); });
  }
  static P quoted(const Action& a) {
    return quote() >> a(+none_of(kQuoteMarks)) >> expect(missing_closing_quote, quote());
  }
  static P text(const Action& a) { return quoted(a) | a(+none_of(L" /")); }
  static P text_slash(const Action& a) { return quoted(a) | a(+none_of(L" \"\u201C\u201D")); }
  static P text_lead(const Action& a) { return quoted(a) | (*sp() >> a(+none_of(L" /"))); }
  static P host(const Action& a) { return a(+none_of(L":\"\u201C\u201D ")); }
  static P number(const Action& a) { return a(+digit()); }
  static P file(const Action& a) { return quoted(a) | a(none_of(L"\"\u201C\u201D ") >> +none_of(L"\"\u201C\u201D ")); }
  // A file or folder name: slashes belong to it.
  static P path(const Action& a) { return quoted(a) | a(+none_of(L" ")); }
  static P path_lead(const Action& a) { return quoted(a) | (*sp() >> a(+none_of(L" "))); }

  // An option written "/word:value": the part from the ':' on must match.
  static P valued(std::wstring_view word, P value) {
    return lit(word) >> expect(invalid_option_value, ch(L':') >> value);
  }
  // A flag "/word", stored under `key` as the word without its slash.
  P flag(std::wstring key, std::wstring_view word) { return ch(L'/') >> opt(std::move(key))(lit(word)); }

  // Space, then the help form as the argument, else the rule's own part.
  P spaced_help() { return expect(invalid_syntax, spaces()) >> arg()(exact(L"/?")); }

  P command(std::wstring_view keyword, P body) {
    return name(keyword) >> body >> *sp() >> expect(unknown_command, eoi());
  }

  // ---- commands -------------------------------------------------------------

  P help() {
    const P topic = exact(L"/?") | any_lit({L"help", L"scancritical", L"scan", L"update", L"rollback", L"rtp", L"start",
                                            L"stop", L"task", L"trace", L"dump", L"import", L"export", L"fbreset"});
    return command(L"help", *sp() >> !arg()(topic));
  }

  P start_stop(std::wstring_view keyword) { return command(keyword, *sp() >> !arg()(exact(L"/?"))); }

  P scancritical() {
    const P option = valued(L"/w", path_lead(opt(L"w"))) | flag(L"ansi", L"ansi");
    return command(L"scancritical", eoi() | spaced_help() | (expect(invalid_syntax, spaces()) >> *(*sp() >> option)));
  }

  P scan() {
    static const auto reserved = std::make_shared<const std::set<std::wstring>>(std::set<std::wstring>{
        L"?", L"l", L"fa", L"fc", L"fe", L"ai", L"disinfect", L"delete", L"as", L"em", L"et", L"es", L"e",
        L"novetch", L"nolarch", L"alias", L"w", L"ansi", L"newonly", L"analyzerlevel", L"nocheckmssign", L"tzoff",
        L"of", L"memory", L"shared", L"startup", L"remdrives", L"fixdrives", L"mycomp"});
    const P area = ch(L'/') >> arg()(any_lit({L"memory", L"shared", L"startup", L"remdrives", L"fixdrives", L"mycomp"}) >>
                                      word_end());
    const P object = area | quoted(arg()) | arg()(word(reserved, 1, L" ", L""));
    const P of_value = opt(L"of")(lit(L"skip") | lit(L"resident")) |
                       (opt(L"of")(lit(L"scan")) >> !(ch(L'=') >> number(opt(L"days"))) >>
                        !(spaces() >> opt(L"norecall")(lit(L"norecall"))));
    const P item = +(*sp() >> object) |
                   valued(L"/l", path(opt(L"l"))) |
                   (lit(L"/f") >> opt(L"f")(one_of(L"ace"))) |
                   valued(L"/ai", opt(L"ai")(any_lit({L"disinfect", L"disinfdel", L"delete", L"auto", L"report"}))) |
                   (ch(L'/') >> opt(L"ai")(lit(L"disinfect") | lit(L"delete"))) |
                   valued(L"/as", opt(L"as")(any_lit({L"quarantine", L"delete", L"auto", L"report"}))) |
                   valued(L"/em", quoted(opt(L"em"))) |
                   valued(L"/et", number(opt(L"et"))) |
                   valued(L"/es", number(opt(L"es"))) |
                   valued(L"/e", opt(L"e")(+one_of(L"abmspo"))) |
                   flag(L"vetch", L"novetch") |
                   flag(L"larch", L"nolarch") |
                   valued(L"/alias", text(opt(L"alias"))) |
                   valued(L"/w", path(opt(L"w"))) |
                   flag(L"ansi", L"ansi") |
                   flag(L"newonly", L"newonly") |
                   valued(L"/analyzerlevel", opt(L"analyzerlevel")(one_of(L"0123"))) |
                   flag(L"nocheckmssign", L"nocheckmssign") |
                   flag(L"tzoff", L"tzoff") |
                   valued(L"/of", of_value);
    return command(L"scan", expect(unknown_option, spaced_help() | +(spaces() >> item)));
  }

  P task() {
    const P action = ch(L'/') >> opt(L"control")(any_lit({L"start", L"stop", L"pause", L"resume", L"state",
                                                          L"statistics"}));
    const P alias_action = expect(invalid_syntax, spaces()) >> expect(invalid_argument, text_lead(arg())) >>
                           expect(invalid_syntax, spaces()) >> action;
    return command(L"task", expect(invalid_argument, eoi() | spaced_help() | alias_action));
  }

  P rtp() {
    const P target = arg()(lit(L"on-access") | lit(L"script-checker"));
    const P control = !(target >> expect(invalid_syntax, spaces())) >> ch(L'/') >>
                      opt(L"control")(lit(L"start") | lit(L"stop"));
    return command(L"rtp", expect(invalid_syntax, spaces()) >> expect(invalid_argument, arg()(exact(L"/?")) | control));
  }

  P update() {
    static const auto reserved = std::make_shared<const std::set<std::wstring>>(std::set<std::wstring>{
        L"?", L"cv", L"vr", L"nousevr", L"usevr", L"authtype", L"proxyuser", L"proxypwd", L"noproxyforvr",
        L"useproxyforcustom", L"noproxyforcustom", L"noftppassive", L"timeout", L"reg", L"w", L"alias", L"proxy", L"useproxyforlocal",
        L"ansi"});
    const P source = quoted(arg()) | arg()(word(reserved, 2, L"\"\u201C\u201D ", L""));
    const P sources = (*sp() >> flag(L"source", L"cv")) | (*sp() >> flag(L"source", L"vr")) | *(*sp() >> source);
    // /NOUSEVR and /USEPROXYFORCUSTOM, and the spellings of the usage text
    // (/USEVR, /NOPROXYFORCUSTOM): each pair shares its key.
    const P option = flag(L"usevr", L"nousevr") | flag(L"usevr", L"usevr") |
                     valued(L"/authtype", opt(L"authtype")(one_of(L"012"))) |
                     valued(L"/proxyuser", text_slash(opt(L"proxyuser"))) |
                     valued(L"/proxypwd", text_slash(opt(L"proxypwd"))) |
                     flag(L"proxyforvr", L"noproxyforvr") |
                     flag(L"proxyforcustom", L"useproxyforcustom") | flag(L"proxyforcustom", L"noproxyforcustom") |
                     flag(L"ftppassive", L"noftppassive") |
                     valued(L"/timeout", number(opt(L"timeout"))) |
                     valued(L"/reg", host(opt(L"reg"))) |
                     valued(L"/w", text_slash(opt(L"w"))) |
                     valued(L"/alias", text(opt(L"alias"))) |
                     flag(L"source", L"vr") |
                     flag(L"source", L"cv") |
                     valued(L"/proxy", host(opt(L"aproxy")) >> ch(L':') >> number(opt(L"pproxy"))) |
                     flag(L"useproxyforlocal", L"useproxyforlocal") |
                     flag(L"ansi", L"ansi");
    return command(L"update", spaced_help() | (expect(invalid_syntax, spaces() >> sources) >> *(*sp() >> option)));
  }

  // ROLLBACK and FBRESET: nothing, or the help form.
  P bare(std::wstring_view keyword) { return command(keyword, expect(invalid_argument, eoi() | spaced_help())); }

  P trace() {
    const P setting = valued(L"/f", text_slash(opt(L"f"))) | valued(L"/s", number(opt(L"s"))) |
                      valued(L"/lvl", opt(L"lvl")(any_lit({L"debug", L"info", L"warning", L"error", L"critical"})));
    const P on = ch(L'/') >> arg()(lit(L"on")) >> +(spaces() >> setting);
    const P off = ch(L'/') >> arg()(lit(L"off"));
    return command(L"trace",
                   expect(invalid_argument, spaced_help() | (expect(invalid_syntax, spaces()) >> +(on | off))));
  }

  P dump() {
    const P on = ch(L'/') >> arg()(lit(L"on")) >> spaces() >> valued(L"/f", text_slash(opt(L"f")));
    const P off = ch(L'/') >> arg()(lit(L"off"));
    const P snapshot = ch(L'/') >> arg()(lit(L"snapshot")) >>
                       +(spaces() >> (valued(L"/f", text_slash(opt(L"f"))) | valued(L"/p", number(opt(L"p")))));
    return command(L"dump", expect(invalid_argument,
                                   spaced_help() | (expect(invalid_syntax, spaces()) >> +(on | off | snapshot))));
  }

  P file_command(std::wstring_view keyword) {
    return command(keyword, expect(invalid_argument,
                                   spaced_help() | (expect(invalid_syntax, spaces()) >> file(arg()))));
  }

  ParsedCommand* parsed_;
};

}  // namespace

void parse_command_line(const wchar_t* first, const wchar_t* last, ParsedCommand& parsed) {
  if (first == last) {
    parsed.name = L"help";
    return;
  }
  try {
    Grammar grammar(parsed);
    Scanner scanner{first, last, first};
    grammar.command_line()(scanner);
    apply_scan_defaults(parsed);
  } catch (const ParserError& e) {
    throw invalid_command_line_syntax(e.type, static_cast<std::int32_t>(e.where - first));
  } catch (const std::exception&) {
    throw invalid_command_line_syntax(unexpected_error, static_cast<std::int32_t>(last - first));
  }
}

}  // namespace shell
