// Language settings: the supported languages and the current language from the
// device capability file, written as configuration information and loaded into
// the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct UPDATE_LANGUAGE_S {
    uint32_t ulIndex;  // the language number the record stands for
    char szCode[20];   // NUL-padded ASCII code
};

inline constexpr size_t UPDATE_LANGUAGE_NUM = 32;

// The language code table, by position.
inline constexpr UPDATE_LANGUAGE_S UPDATE_LANGUAGE_TBL[UPDATE_LANGUAGE_NUM] = {
    {0, "ZH"},  {1, "EN"},  {2, "ZH_TW"}, {3, "JA"},  {4, "KO"},  {5, "FR"},  {6, "ES"},   {7, "RU"},
    {8, "DE"},  {9, "FA"},  {10, "PL"},   {11, "ID"}, {12, "TH"}, {13, "PT"}, {14, "AR"},  {15, "IW"},
    {16, "IT"}, {17, "EL"}, {18, "CS"},   {19, "TR"}, {20, "DA"}, {21, "NO"}, {22, "RO"},  {23, "DU"},
    {24, "SK"}, {23, "DU"}, {25, "HU"},   {26, "BUL"}, {27, "CRO"}, {28, "LV"}, {0, ""},   {0, ""},
};

// The current language when the capability file names none.
inline constexpr uint8_t UPDATE_LANGUAGE_NONE = 255;

// Reads the supported-language mask and the current language from
// /var/devcap/devcap.xml. 0 with both set, or -1 with neither.
int UPDATE_GetXmlLanguage(uint32_t *pulSupport, uint8_t *pucCurrent);

// Writes the language settings as /tmp/cfginfo.txt, loads it into the device
// and removes it again. Every failure is only logged.
void UPDATE_LoadLanguage();

// The parts below are the steps of the two operations above.

// The code of a language number: the record whose ulIndex is that number (the
// records say which number they stand for; position 25 repeats number 23).
// nullptr for a number without a record (29 and up).
[[nodiscard]] const char *UPDATE_LanguageCode(uint32_t ulNumber);

// Loads a capability document from pf and decides as UPDATE_GetXmlLanguage does.
[[nodiscard]] int UPDATE_ParseXmlLanguage(FILE *pf, uint32_t *pulSupport, uint8_t *pucCurrent);

// The configuration information text (CR LF line ends) for these settings.
// Its length; 0 when it does not fit uSize.
[[nodiscard]] size_t UPDATE_FormatCfgInfo(uint32_t ulSupport, uint8_t ucCurrent, char *pszBuf, size_t uSize);
