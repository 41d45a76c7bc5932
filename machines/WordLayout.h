#pragma once
// How the word-addressed PLCs (FINS, Modbus) lay items out: every value takes whole
// 16-bit words.
#include "data/Data.h"

namespace vexo {

// Words a value of a DataType code takes: 2 for DWORD, TIME and TIME_OF_DAY, 1 for
// BOOL, BYTE, WORD, INT, DATE, STRING and ARRAY; 0 for the types these PLCs do not
// carry (UINT, INT32, UINT32 and every code above ARRAY).
inline int wordsPerValue(int type) {
    switch (type) {
        case DWORD:
        case TIME:
        case TIME_OF_DAY:
            return 2;
        case BOOL:
        case BYTE:
        case WORD:
        case INT:
        case DATE:
        case STRING:
        case ARRAY:
            return 1;
        default:
            return 0;
    }
}

}  // namespace vexo
