/*
 * Checks how events become SNMP traps. Each test builds an event, runs it through Convert, and
 * reads the trap code and the variable bindings back from the returned Trap. Bindings are
 * identified by the last arc of their names, so expectations speak of binding 5 or 17 rather than
 * whole OIDs. The final test covers the date encoding alone, under a time zone set for each case.
 */
#include "norvasnmp/event_converter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>

#include "norvasnmp/value_table.h"

namespace {

namespace snmp = platform::snmp;
namespace ev = Tarsk::Events;

struct Trap {
  bool accepted = false;
  bool complete = false;
  std::int32_t code = 0;
  snmp::VarBindList list;
  // Keeps list order and duplicates, so comparing the result with an expected vector also checks
  // the sequence and finds repeated bindings.
  std::vector<std::uint32_t> numbers() const {
    std::vector<std::uint32_t> n;
    for (const auto& b : list) n.push_back(b.name.back());
    return n;
  }
  // A missing binding gives a shared default value instead of failing, so presence has to be
  // checked through numbers(). The reference otherwise points into list and is valid only while
  // this Trap lives.
  const snmp::Value& at(std::uint32_t n) const {
    for (const auto& b : list) {
      if (b.name.back() == n) return b.value;
    }
    static const snmp::Value none;
    return none;
  }
};

// The converter fills t.code and t.list while the event visits it, so t is declared first and
// outlives it. Complete() is asked after Accept, because only then has the converter seen the
// event.
Trap Convert(ev::Event& event) {
  Trap t;
  Tarsk::SnmpEventConverter converter(t.code, t.list);
  t.accepted = event.Accept(converter);
  t.complete = converter.Complete();
  return t;
}

// Sets TZ for the whole process and puts the earlier state back on destruction, so one case's zone
// does not leak into the next.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (saved_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", saved_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string saved_;
};

TEST(SnmpEventConverter, EachEventGivesItsCodeAndBindingsInOrder) {
  const platform::Uuid task{};
  struct Case {
    // A factory rather than an event, so each event is constructed only when its row is run.
    std::function<std::shared_ptr<ev::Event>()> make;
    std::int32_t code;
    std::vector<std::uint32_t> bindings;
    std::int32_t area;  // binding 5, 0 when none
  };
  // The binding lists are in trap order, not sorted: codes 19 and 20 put 5 before 3. For templated
  // events the arguments pick the code, so BasesAreOutOfDateEvent gives 9 for <4111, 2> and 10 for
  // <4110, 1>.
  const Case cases[] = {
      {[&] { return std::make_shared<ev::ThreatDetectedEvent>(task, 1, L"/srv/a", L"Eicar", 4, 1, 100); }, 2,
       {1, 2, 3, 4, 7, 8, 9, 10, 17, 18}, 0},
      {[] { return std::make_shared<ev::QbackupEventImpl<4143, 1>>(); }, 3, {1, 2, 5}, 2},
      {[] { return std::make_shared<ev::QbackupEventImpl<4144, 2>>(); }, 4, {1, 2, 5}, 2},
      {[] { return std::make_shared<ev::QbackupEventImpl<4135, 1>>(); }, 5, {1, 2, 5}, 1},
      {[] { return std::make_shared<ev::QbackupEventImpl<4136, 2>>(); }, 6, {1, 2, 5}, 1},
      {[] { return std::make_shared<ev::QuarantineErrorEvent>(); }, 7, {1, 2, 5, 6}, 1},
      {[] { return std::make_shared<ev::BackupErrorEvent>(); }, 8, {1, 2, 5, 6}, 2},
      {[] { return std::make_shared<ev::BasesAreOutOfDateEvent<4111, 2>>(8); }, 9, {1, 2, 5, 11}, 8},
      {[] { return std::make_shared<ev::BasesAreOutOfDateEvent<4110, 1>>(30); }, 10, {1, 2, 5, 11}, 8},
      {[] { return std::make_shared<ev::ProductStateEvent>(2); }, 12, {1, 2, 5}, 8},
      {[] { return std::make_shared<ev::ProductStateEvent>(4); }, 13, {1, 2, 5}, 8},
      {[] { return std::make_shared<ev::ScanCriticalAreasWasntPerformedForALongTimeEvent>(12); }, 14, {1, 2, 5, 11},
       8},
      {[&] { return std::make_shared<ev::TaskInternalErrorEvent>(task, 7, 0x8000FFFFu, "desc", "kb-17"); }, 17,
       {1, 2, 12, 13, 14}, 0},
      {[&] { return std::make_shared<ev::UpdateErrorEvent>(task, 3); }, 18, {1, 2, 5, 14, 15}, 8},
      {[&] { return std::make_shared<ev::ObjectNotQuarantinedEvent>(task, 1, L"/srv/b", 4); }, 19,
       {1, 2, 5, 3, 4, 7, 16, 17, 18}, 1},
      {[&] { return std::make_shared<ev::ObjectNotBackedUpEvent>(task, 1, L"/srv/c", 5); }, 20,
       {1, 2, 5, 3, 4, 7, 16, 17, 18}, 2},
  };
  for (const Case& c : cases) {
    const auto event = c.make();
    const Trap t = Convert(*event);
    EXPECT_TRUE(t.accepted) << c.code;
    EXPECT_TRUE(t.complete) << c.code;
    EXPECT_EQ(t.code, c.code);
    EXPECT_EQ(t.numbers(), c.bindings) << c.code;
    snmp::Oid base = Tarsk::Snmp::ViewPrefix();
    // Bindings are named view prefix, 0, 1, then the binding number; only that last arc is dropped
    // before comparing.
    base.insert(base.end(), {0, 1});
    for (const auto& b : t.list) {
      EXPECT_EQ(snmp::Oid(b.name.begin(), b.name.end() - 1), base);
    }
    // Eleven octets is the DateAndTime form that includes the UTC offset; the form without it has
    // eight.
    EXPECT_EQ(t.at(1).octets.size(), 11u);
    EXPECT_EQ(t.at(2).type, snmp::asn::kInteger);
    EXPECT_EQ(t.at(2).integer, event->GetSeverity());
    if (c.area) {
      EXPECT_EQ(t.at(5).integer, c.area) << c.code;
    }
  }
}

TEST(SnmpEventConverter, FieldsOfTheEventAndItsTrafficContext) {
  ev::ThreatDetectedEvent threat(platform::Uuid{}, 1, L"/srv/\u00e9t\u00e9", L"Eicar-Test", 4, 1, 100);
  threat.SetUserName(L"alice");
  threat.SetHostName(L"fs1");
  threat.processName = L"/usr/bin/cat";
  threat.processId = 4242;
  Trap t = Convert(threat);
  EXPECT_EQ(t.at(2).integer, 1);
  EXPECT_EQ(t.at(3).octets, "alice");
  EXPECT_EQ(t.at(4).octets, "fs1");
  // Wide text arrives as UTF-8: U+00E9 becomes the two octets C3 A9.
  EXPECT_EQ(t.at(7).octets, "/srv/\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(t.at(8).octets, "Eicar-Test");
  EXPECT_EQ(t.at(9).integer, 4);
  EXPECT_EQ(t.at(10).integer, 100);
  EXPECT_EQ(t.at(17).octets, "/usr/bin/cat");
  EXPECT_EQ(t.at(18).type, snmp::asn::kGauge32);
  EXPECT_EQ(t.at(18).number, 4242u);

  // The same event still carries its own process name and id, so this shows that the context's
  // objectName and objectNumber take precedence for bindings 17 and 18.
  auto mail = std::make_shared<ev::MailTrafficEventContext>();
  mail->objectName = L"smtpd";
  mail->objectNumber = 77;
  threat.SetContext(mail);
  t = Convert(threat);
  EXPECT_EQ(t.at(17).octets, "smtpd");
  EXPECT_EQ(t.at(18).number, 77u);

  ev::TaskInternalErrorEvent internal(platform::Uuid{}, 7, 0x8000FFFFu, "desc", "kb-17");
  internal.taskName = L"on-access";
  t = Convert(internal);
  // 0x8000FFFF does not fit a signed 32-bit integer, hence the check on number instead of integer.
  EXPECT_EQ(t.at(12).number, 0x8000FFFFu);
  // Binding 13 takes the constructor's last argument, not the "desc" before it.
  EXPECT_EQ(t.at(13).octets, "kb-17");
  EXPECT_EQ(t.at(14).octets, "on-access");

  ev::QuarantineErrorEvent store;
  store.reason = 6;
  EXPECT_EQ(Convert(store).at(6).integer, 6);
  EXPECT_EQ(Convert(*std::make_shared<ev::BasesAreOutOfDateEvent<4110, 1>>(30)).at(11).number, 30u);
}

// Two different ways to give no trap: a product state other than 2 or 4 is accepted but left
// incomplete, while an unsupported event is not accepted at all. The list stays empty in both.
TEST(SnmpEventConverter, OtherStatesAndOtherEventsGiveNoTrap) {
  for (std::int32_t state : {0, 1, 3, 5}) {
    ev::ProductStateEvent event(state);
    const Trap t = Convert(event);
    EXPECT_TRUE(t.accepted);
    EXPECT_FALSE(t.complete) << state;
    EXPECT_TRUE(t.list.empty());
  }
  ev::ApplicationStartedEvent started;
  const Trap t = Convert(started);
  EXPECT_FALSE(t.accepted);
  EXPECT_TRUE(t.list.empty());
}

// The offset must be the one in force at the given time, not the current one. With EST5EDT, noon
// UTC in July gives 08:00 and -4:00, but in January 07:00 and -5:00.
TEST(SnmpEventConverter, DateAndTimeCarriesTheLocalOffsetOfThatMoment) {
  struct Case {
    // POSIX zone strings count hours west of UTC as positive, so "-5:30" lies east and noon UTC
    // becomes 17:30, octets 11 1E.
    const char* tz;
    std::int64_t time;
    // Built with an explicit length of 11, since the zero octets would end a plain C string. The
    // year comes first, high octet first: 07 DA is 7 * 256 + 218 = 2010.
    std::string octets;
  };
  // 2010-07-01 12:00:00 UTC and 2010-01-15 12:00:00 UTC.
  const Case cases[] = {
      {"UTC0", 1277985600, std::string("\x07\xDA\x07\x01\x0C\x00\x00\x00+\x00\x00", 11)},
      {"EST5EDT,M3.2.0,M11.1.0", 1277985600, std::string("\x07\xDA\x07\x01\x08\x00\x00\x00-\x04\x00", 11)},
      {"EST5EDT,M3.2.0,M11.1.0", 1263556800, std::string("\x07\xDA\x01\x0F\x07\x00\x00\x00-\x05\x00", 11)},
      {"<+03>-3<+04>,M3.5.0,M10.5.0/3", 1277985600, std::string("\x07\xDA\x07\x01\x10\x00\x00\x00+\x04\x00", 11)},
      {"<+0530>-5:30", 1263556800, std::string("\x07\xDA\x01\x0F\x11\x1E\x00\x00+\x05\x1E", 11)},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.tz);
    EXPECT_EQ(Tarsk::DateAndTime(c.time), c.octets) << c.tz;
  }
}

}  // namespace
