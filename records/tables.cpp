/*
 * Defines the permission bit of each employee right, with bit i equal to 1 << i, and the check-box
 * captions of the ten named rights.
 */
#include "records/tables.h"

const int4 rightBits[rightCount] = {
    1 << 0,  1 << 1,  1 << 2,  1 << 3,  1 << 4,  1 << 5,  1 << 6,  1 << 7,  1 << 8,
    1 << 9,  1 << 10, 1 << 11, 1 << 12, 1 << 13, 1 << 14, 1 << 15, 1 << 16,
};

const char* const rightCaptions[rightNamedCount] = {
    "登入系統", "外幣找換", "找換記錄", "收據設定", "外幣設定",
    "外幣調整", "分店管理", "分店報表", "員工管理", "顯示利潤",
};
