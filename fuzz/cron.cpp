// Cron expressions from the settings (an expression's schedule): a text is either
// refused with a CronError or gives a schedule whose next occurrence lies ahead and
// matches.
#include "data/CronSchedule.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vexo::fuzz::quietLog();
    try {
        const auto schedule = vexo::CronSchedule::parse(vexo::fuzz::text(data, size));
        // 1970, a leap day, a night summer time began in Europe, the year 2100.
        for (const std::int64_t after : {0LL, 1709164800LL, 1711846800LL, 4102444799LL}) {
            const std::int64_t next = schedule.next(after);
            if (next == -1) continue;  // nothing within ten years (30 February)
            FUZZ_CHECK(next > after);
            FUZZ_CHECK(schedule.matches(next));
        }
    } catch (const vexo::CronError&) {
        // refused with a message
    }
    return 0;
}
