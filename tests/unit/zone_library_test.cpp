// The board library of a sketch that asks for its zone: the answer's mark, the zone message taken
// unseen by the sketch, the clock changing by itself at each change of summer time, UTC, and an RTC
// moved at the change and right after a power cut across one. A binary of its own: once a sketch
// has asked for its zone, every later answer in the process carries the mark.
#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <string>

#include "ClockCompanion.h"
#include "simulated_rtc.h"

using namespace clock_companion;

namespace {
unsigned long currentMillis = 0;
}  // namespace

unsigned long millis() { return currentMillis; }
unsigned long micros() { return currentMillis * 1000; }
void yield() { ++currentMillis; }

namespace {

std::string text(const DateTime& time) {
    char out[20];
    formatDateTime(time, out);
    return out;
}

std::string zoneMessage(const ZoneRule& rule, bool summer) {
    ZoneMessage message{};
    message.isRule = true;
    message.summer = summer;
    message.rule = rule;
    char out[zoneMessageLength + 1];
    EXPECT_TRUE(formatZoneMessage(message, out));
    return out;
}

const ZoneRule paris{60, 60, {3, 5, 0, 120}, {10, 5, 0, 180}};

// The bus to a simulated chip, as Wire drives it.
class SimulatedBus : public RtcBus {
public:
    explicit SimulatedBus(SimulatedRtc& chip) : chip_(chip) {}
    bool readRegisters(uint8_t first, uint8_t* values, uint8_t count) override {
        if (!chip_.start(SimulatedRtc::address << 1) || !chip_.write(first)) return false;
        chip_.stop();
        if (!chip_.start(SimulatedRtc::address << 1 | 1)) return false;
        for (uint8_t k = 0; k < count; ++k) values[k] = chip_.read();
        chip_.stop();
        return true;
    }
    bool writeRegisters(uint8_t first, const uint8_t* values, uint8_t count) override {
        bool acknowledged = chip_.start(SimulatedRtc::address << 1) && chip_.write(first);
        for (uint8_t k = 0; acknowledged && k < count; ++k) acknowledged = chip_.write(values[k]);
        chip_.stop();
        return acknowledged;
    }

private:
    SimulatedRtc& chip_;
};

// An EEPROM as the core's has it.
struct Eeprom {
    std::array<uint8_t, 1024> cells{};
    int writes = 0;
    uint8_t read(int at) const { return cells.at(static_cast<std::size_t>(at)); }
    void write(int at, uint8_t value) {
        cells.at(static_cast<std::size_t>(at)) = value;
        ++writes;
    }
};

class ZoneLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        // A board that powers up: its RAM empty.
        zoneKept = Zone();
        currentMillis = 1000;
    }
    void start(ClockCompanion& board) {
        currentMillis -= ClockCompanion::holdMs;
        board.begin(serial);
        board.update();
        currentMillis += ClockCompanion::holdMs;
        board.update();
        serial.output.clear();
    }
    std::string send(ClockCompanion& board, const std::string& bytes) {
        serial.input += bytes;
        board.update();
        std::string answer = serial.output;
        serial.output.clear();
        return answer;
    }
    // Seconds later, the board's clock looked at every 100 ms, and the RTC ticking with them.
    void after(ClockCompanion& board, int seconds, SimulatedRtc* chip = nullptr) {
        for (int k = 0; k < seconds * 10; ++k) {
            currentMillis += 100;
            if (chip != nullptr && k % 10 == 9) chip->tick();
            board.update();
        }
    }

    TestPort serial;
};

TEST_F(ZoneLibrary, SpringAndAutumnChangesAtTheSecondWithoutThePc) {
    ClockCompanion board;
    start(board);
    board.useZone();
    EXPECT_EQ(send(board, "T01,59,58,29,03,26*"),
              "ARDUINO clock set to 01:59:58 29/03/2026 [sync2] [zone]\r\n");
    EXPECT_TRUE(board.newTimeArrived());
    EXPECT_EQ(board.utcTime(), 0U) << "no zone yet";
    EXPECT_EQ(send(board, zoneMessage(paris, false)), "");
    EXPECT_EQ(board.available(), 0) << "the zone message is the library's";
    EXPECT_EQ(text(board.now()), "01:59:58 29/03/2026");
    board.timeArrived();
    EXPECT_EQ(board.utcOffset(), 60);
    EXPECT_FALSE(board.isSummerTime());
    // 00:59:58 UTC.
    EXPECT_EQ(board.utcTime(), 1774745998U);

    currentMillis += 999;
    EXPECT_EQ(text(board.now()), "01:59:58 29/03/2026");
    currentMillis += 1;
    EXPECT_EQ(text(board.now()), "01:59:59 29/03/2026");
    // The PC's message on the second that names 03:00:00 comes a millisecond before the board's
    // own turn: the same moment, no new time.
    currentMillis += 999;
    EXPECT_EQ(send(board, "T03,00,00,29,03,26#"), "");
    currentMillis += 1;
    EXPECT_EQ(text(board.now()), "03:00:00 29/03/2026");
    EXPECT_EQ(board.utcOffset(), 120);
    EXPECT_TRUE(board.isSummerTime());
    EXPECT_EQ(board.utcTime(), 1774746000U);
    EXPECT_EQ(board.unixTime(), 1774746000U + 7200);
    EXPECT_FALSE(board.newTimeArrived()) << "a change is no new time";
    EXPECT_TRUE(board.timeArrived()) << "a time library set from unixTime() moves with it";

    // Seven months later, the board alone: 02:59:59 summer time, then 02:00:00 winter time.
    const uint32_t toAutumn = 1792889999U - board.utcTime();  // 25/10/2026 00:59:59 UTC
    for (uint32_t k = 0; k < toAutumn; k += 3600) {
        currentMillis += 1000UL * (toAutumn - k < 3600 ? toAutumn - k : 3600);
        board.update();
    }
    EXPECT_EQ(text(board.now()), "02:59:59 25/10/2026");
    currentMillis += 1000;
    EXPECT_EQ(text(board.now()), "02:00:00 25/10/2026");
    EXPECT_FALSE(board.isSummerTime());
    EXPECT_EQ(board.utcTime(), 1792890000U);
}

TEST_F(ZoneLibrary, AGarbledZoneMessageIsTheSketchsBytes) {
    ClockCompanion board;
    start(board);
    board.useZone();
    send(board, "T12,00,00,01,07,26*");
    std::string garbled = zoneMessage(paris, true);
    garbled[5] = garbled[5] == '0' ? '1' : '0';
    send(board, garbled);
    currentMillis += ClockCompanion::holdMs;
    board.update();
    std::string handed;
    while (board.available() > 0) handed += static_cast<char>(board.read());
    EXPECT_EQ(handed, garbled);
    EXPECT_FALSE(zoneKept.known());
}

// The RTC keeps local time; the library moves it at the change and keeps the zone in EEPROM. A
// board off across the next change is right at power-up.
TEST_F(ZoneLibrary, TheRtcIsMovedAtTheChangeAndAfterAPowerCutAcrossOne) {
    SimulatedRtc chip{SimulatedRtc::ds3231};
    SimulatedBus bus{chip};
    Eeprom eeprom;
    {
        Rtc rtc{bus};
        ClockCompanion board;
        start(board);
        board.useRTC(rtc);
        board.useZone(eeprom, 100);
        EXPECT_EQ(send(board, "T01,59,58,29,03,26*"),
                  "ARDUINO DS3231 set to 01:59:58 29/03/2026 [sync2] [zone]\r\n");
        send(board, zoneMessage(paris, false));
        after(board, 2, &chip);
        EXPECT_EQ(text(board.now()), "03:00:00 29/03/2026");
        DateTime held;
        ASSERT_TRUE(rtc.read(held));
        EXPECT_EQ(text(held), "03:00:00 29/03/2026") << "the RTC moved with the clock";
        after(board, 1, &chip);
        EXPECT_EQ(text(board.now()), "03:00:01 29/03/2026");
    }
    // Nothing was written outside the sketch's place.
    for (std::size_t k = 0; k < eeprom.cells.size(); ++k)
        if (k < 100 || k >= 100U + ClockCompanion::zoneBytes) {
            EXPECT_EQ(eeprom.cells[k], 0) << k;
        }
    const int writes = eeprom.writes;

    // The power goes until 03:00:00 on 25 October, summer time: the RTC counts on its battery.
    std::tm battery{};
    battery.tm_year = 126, battery.tm_mon = 9, battery.tm_mday = 25, battery.tm_hour = 3;
    chip.setTime(battery);
    currentMillis = 1000;
    zoneKept = Zone();
    Rtc rtc{bus};
    ClockCompanion board;
    start(board);
    board.useZone(eeprom, 100);
    board.useRTC(rtc);
    EXPECT_EQ(text(board.now()), "02:00:00 25/10/2026") << "winter time at power-up";
    DateTime held;
    ASSERT_TRUE(rtc.read(held));
    EXPECT_EQ(text(held), "02:00:00 25/10/2026");
    EXPECT_FALSE(board.isSummerTime());
    EXPECT_GT(eeprom.writes, writes) << "the offset the RTC now counts in is kept";
}

}  // namespace
