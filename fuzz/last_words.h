// What a harness prints before it dies. A finding ends the process through a sanitizer report
// or an abort, where no exit handler runs; the counters of the run should still be seen.
#pragma once

namespace tarv::fuzz {

void setLastWords(void (*print)());
void sayLastWords();

}  // namespace tarv::fuzz
