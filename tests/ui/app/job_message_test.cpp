// A failed job's engine message as the windows show it: each part the engine
// joined with "; " (and each item of a ", " list) in the user's language with
// the engine's figures, the words for a failure's code put inside the text
// that names them, and any text the catalogs do not know as the engine wrote it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <wx/app.h>
#include <wx/intl.h>
#include <wx/translation.h>

#include "ui/app/job_message.h"
#include "ui/app/language_helper.h"
#include "ui/support/common/scoped_home.h"

namespace {

// One engine message with the text expected for it in both Chinese catalogs. The two tests at the
// end of the file walk the same rows, so a new row needs both translations. The message is wide,
// as TranslateJobMessage takes it; the expected texts are narrow UTF-8, because the tests compare
// them with the result's utf8_str().
struct Composed {
  // Describes the situation; it is used only to label a failing row in the test output.
  const char* name;
  const wchar_t* message;  // as the engine leaves it
  const char* simplified;
  const char* traditional;
};

// The rows fix what may be split and what may not. "; " between parts becomes a full-width
// semicolon, and the two "is incomplete" items of the first row are translated one by one. Yet
// "Disk 1 partition 2, its boot sector could not be written(121)" is one text despite its comma,
// and "which a restore refuses; the disk is backed up whole" is one despite its semicolon. Figures
// and paths pass through unchanged: 1879048207 and 0x7000000F are the same code, and each keeps
// the form the engine gave it. The last row almost matches a known "Disk 1 holds" text, stays
// English, and its neighbour is still translated.
const Composed kComposed[] = {
    {"a restore stopped by a full disk, two partitions left incomplete",
     L"The restore stopped: a transfer failed(112), the destination is not complete; the disk is full; disk 1 "
     L"partition 1 is incomplete, disk 1 partition 2 is incomplete and may still look like a file system",
     "还原已停止：一次传输失败(112)，目标不完整；磁盘已满；磁盘 1 分区 1 不完整，磁盘 1 分区 2 不完整，且可能仍被识别为文件系统",
     "還原已停止：一次傳輸失敗(112)，目的地不完整；磁碟已滿；磁碟 1 分割區 1 不完整，磁碟 1 分割區 2 不完整，且可能仍被識別為檔案系統"},
    {"a boot sector the disk did not take, the file system at its old size",
     L"Disk 1 partition 2, its boot sector could not be written(121); the disk stopped answering; disk 1 partition 2 "
     L"holds the restored file system but keeps its old size",
     "磁盘 1 分区 2 的引导扇区无法写入(121)；磁盘停止响应；磁盘 1 分区 2 已包含还原的文件系统，但仍保持原来的大小",
     "磁碟 1 分割區 2 的開機磁區無法寫入(121)；磁碟停止回應；磁碟 1 分割區 2 已包含還原的檔案系統，但仍保持原來的大小"},
    {"a product code in hex, the disk left without a table",
     L"The restore stopped: a transfer failed(1879048207), the destination is not complete; error 0x7000000F; disk 2 "
     L"has no partition table",
     "还原已停止：一次传输失败(1879048207)，目标不完整；错误 0x7000000F；磁盘 2 没有分区表",
     "還原已停止：一次傳輸失敗(1879048207)，目的地不完整；錯誤 0x7000000F；磁碟 2 沒有磁碟分割表"},
    {"a backup that failed under way", L"The backup of disk 2 stopped: a transfer failed(1117); an I/O error; no image was made",
     "磁盘 2 的备份已停止：一次传输失败(1117)；发生 I/O 错误；未创建镜像",
     "磁碟 2 的備份已停止：一次傳輸失敗(1117)；發生 I/O 錯誤；未建立映像檔"},
    {"a restore that met another job on its disk", L"Disk 2 is in use by another job; it was not changed",
     "磁盘 2 正被另一个任务使用；该磁盘未被更改", "磁碟 2 正被另一個工作使用；該磁碟未被變更"},
    {"a backup that met a job writing its disk", L"Disk 0 is in use by another job; no image was made",
     "磁盘 0 正被另一个任务使用；未创建镜像", "磁碟 0 正被另一個工作使用；未建立映像檔"},
    {"a backup whose image path is a disk", L"Image /tmp/m/disk0.img is disk 0 itself; no image was made",
     "镜像 /tmp/m/disk0.img 就是磁盘 0 本身；未创建镜像", "映像檔 /tmp/m/disk0.img 就是磁碟 0 本身；未建立映像檔"},
    {"a disk the backup could not read, its words inside the text", L"Disk 0 could not be read: access is denied(5)",
     "无法读取磁盘 0：拒绝访问(5)", "無法讀取磁碟 0：拒絕存取(5)"},
    {"a volume the restore could not read, left as it was",
     L"Volume E:\\(E:\\) could not be read: an I/O error(1117); volume E:\\(E:\\) was not changed",
     "无法读取卷 E:\\(E:\\)：发生 I/O 错误(1117)；卷 E:\\(E:\\) 未被更改",
     "無法讀取磁碟區 E:\\(E:\\)：發生 I/O 錯誤(1117)；磁碟區 E:\\(E:\\) 未被變更"},
    {"a refusal of the backup",
     L"Disk 3 cannot be backed up: its partition table has 130 slots up to the last one in use, and an image records "
     L"at most 128",
     "无法备份磁盘 3：其分区表直到最后一个使用中的项共有 130 个槽位，而镜像最多只能记录 128 个",
     "無法備份磁碟 3：其磁碟分割表直到最後一個使用中的項目共有 130 個欄位，而映像檔最多只能記錄 128 個"},
    {"a table the restore would refuse, its entries named inside the refusal",
     L"Disk 1 cannot be backed up by partitions: MBR entry 2 (partition 2, type 0x83, sectors 4096 - 10239) overlaps "
     L"another partition: MBR entry 1 (partition 1, type 0x0C, sectors 2048 - 6143), which a restore refuses. A backup "
     L"of the whole disk copies it sector by sector",
     "无法按分区备份磁盘 1：MBR 项 2（分区 2，类型 0x83，扇区 4096 - 10239） 与另一个分区重叠：MBR 项 1（分区 1，类型 "
     "0x0C，扇区 2048 - 6143），还原时会拒绝此情况。备份整个磁盘会逐扇区复制它",
     "無法依分割區備份磁碟 1：MBR 項目 2（分割區 2，類型 0x83，磁區 4096 - 10239） 與另一個分割區重疊：MBR 項目 1（分割區 "
     "1，類型 0x0C，磁區 2048 - 6143），還原時會拒絕此情況。備份整個磁碟會逐磁區複製它"},
    {"a GPT entry past the disk's end, which the layout does not list",
     L"Disk 1 cannot be backed up by partitions: GPT entry 2 (sectors 45056 - 200000) runs past the disk's end at "
     L"sector 131071, which a restore refuses. A backup of the whole disk copies it sector by sector",
     "无法按分区备份磁盘 1：GPT 项 2（扇区 45056 - 200000） 超出磁盘末尾，磁盘的最后一个扇区为 131071，还原时会拒绝此情况。"
     "备份整个磁盘会逐扇区复制它",
     "無法依分割區備份磁碟 1：GPT 項目 2（磁區 45056 - 200000） 超出磁碟結尾，磁碟的最後一個磁區為 131071，還原時會拒絕此"
     "情況。備份整個磁碟會逐磁區複製它"},
    {"a table the backup copies whole, a text with \"; \" of its own",
     L"Disk 1: the logical drive of extended boot record 2 (partition 6, type 0x83, sectors 30720 - 40959) lies "
     L"outside the extended partition, which a restore refuses; the disk is backed up whole, every sector, as a disk "
     L"without a partition table",
     "磁盘 1：扩展引导记录 2 的逻辑驱动器（分区 6，类型 0x83，扇区 30720 - 40959） 位于扩展分区之外，还原时会拒绝此情况；"
     "因此将按无分区表的磁盘逐扇区备份整个磁盘",
     "磁碟 1：延伸開機記錄 2 的邏輯磁碟機（分割區 6，類型 0x83，磁區 30720 - 40959） 位於延伸分割區之外，還原時會拒絕此情況；"
     "因此將以無磁碟分割表的磁碟逐磁區備份整個磁碟"},
    {"a GPT entry outside the usable sectors",
     L"Disk 2 cannot be backed up by partitions: GPT entry 1 (partition 1, sectors 20 - 2047) lies outside the usable "
     L"sectors 34 - 81886 of the GPT, which a restore refuses. A backup of the whole disk copies it sector by sector",
     "无法按分区备份磁盘 2：GPT 项 1（分区 1，扇区 20 - 2047） 位于 GPT 的可用扇区 34 - 81886 之外，还原时会拒绝此情况。"
     "备份整个磁盘会逐扇区复制它",
     "無法依分割區備份磁碟 2：GPT 項目 1（分割區 1，磁區 20 - 2047） 位於 GPT 的可用磁區 34 - 81886 之外，還原時會拒絕此情況。"
     "備份整個磁碟會逐磁區複製它"},
    {"a disk copied whole for its table, under its Success",
     L"Success\nDisk 1 was copied whole, every sector, as a disk without a partition table, because a restore could "
     L"not use its table: MBR entry 2 (partition 2, type 0x83, sectors 12288 - 40959) overlaps another partition: MBR "
     L"entry 1 (partition 1, type 0x83, sectors 2048 - 18431)",
     "成功\n磁盘 1 已按无分区表的磁盘逐扇区整盘备份，因为还原无法使用其分区表：MBR 项 2（分区 2，类型 0x83，扇区 12288 - "
     "40959） 与另一个分区重叠：MBR 项 1（分区 1，类型 0x83，扇区 2048 - 18431）",
     "成功\n磁碟 1 已以無磁碟分割表的磁碟逐磁區整個備份，因為還原無法使用其磁碟分割表：MBR 項目 2（分割區 2，類型 0x83，磁區 "
     "12288 - 40959） 與另一個分割區重疊：MBR 項目 1（分割區 1，類型 0x83，磁區 2048 - 18431）"},
    {"a file system past its entry, what of it is not kept under its Success",
     L"Success\nPartition 1's file system runs 8388608 bytes past its entry; the 4194304 bytes of it from partition 2 "
     L"on are not kept",
     "成功\n分区 1 的文件系统超出其分区项末尾 8388608 字节；其中 4194304 字节（自分区 2 起）未保留",
     "成功\n分割區 1 的檔案系統超出其磁碟分割項目結尾 8388608 位元組；其中 4194304 位元組（自分割區 2 起）未保留"},
    {"a disk too small for its table, the entry named with its end",
     L"Disk 2 cannot be backed up by partitions: GPT entry 1 (partition 1, sectors 34 - 39) ends at byte 20480, the "
     L"disk holds 20480 bytes, fewer than the 34304 its partition table alone takes, which a restore refuses. A backup "
     L"of the whole disk copies it sector by sector",
     "无法按分区备份磁盘 2：GPT 项 1（分区 1，扇区 34 - 39） 结束于第 20480 字节，磁盘有 20480 字节，少于其分区表本身所占的 "
     "34304，还原时会拒绝此情况。备份整个磁盘会逐扇区复制它",
     "無法依分割區備份磁碟 2：GPT 項目 1（分割區 1，磁區 34 - 39） 結束於第 20480 位元組，磁碟有 20480 位元組，少於其磁碟分割表本身"
     "所佔的 34304，還原時會拒絕此情況。備份整個磁碟會逐磁區複製它"},
    {"a refusal of the restore", L"Disk 1 holds 41943040 bytes, the image's areas outside its partitions need 52428800 "
                                 L"(1048576 bytes of them lie past byte 41943040)",
     "磁盘 1 有 41943040 字节，镜像中分区以外的区域需要 52428800（其中 1048576 字节位于第 41943040 字节之后）",
     "磁碟 1 有 41943040 位元組，映像檔中分割區以外的區域需要 52428800（其中 1048576 位元組位於第 41943040 位元組之後）"},
    {"a cancel that left a table over incomplete partitions",
     L"User abort; disk 1 may still show a partition table over incomplete partitions",
     "用户中止；磁盘 1 可能仍显示分区表，但其中的分区不完整",
     "使用者中止；磁碟 1 可能仍顯示磁碟分割表，但其中的分割區不完整"},
    {"a cancel after the resize", L"User abort. Disk 1 is restored, but the first sector's table slots without a partition "
                                  L"could not be written back after its partitions were resized(19)",
     "用户中止。磁盘 1 已还原，但调整分区大小后，第一个扇区中没有分区的分区表槽位无法写回(19)",
     "使用者中止。磁碟 1 已還原，但調整分割區大小後，第一個磁區中沒有分割區的磁碟分割表欄位無法寫回(19)"},
    {"a partition restore onto a smaller partition",
     L"Image partition 2(8388608) is larger than disk 1 partition 1(4194304); disk 1 was not changed",
     "镜像分区 2(8388608) 大于磁盘 1 分区 1(4194304)；磁盘 1 未被更改",
     "映像檔分割區 2(8388608) 大於磁碟 1 分割區 1(4194304)；磁碟 1 未被變更"},
    {"a volume the disk stopped taking", L"Volume E:\\(E:\\), a write failed(112); the disk is full; volume E:\\(E:\\) is incomplete",
     "卷 E:\\(E:\\) 写入失败(112)；磁盘已满；卷 E:\\(E:\\) 不完整", "磁碟區 E:\\(E:\\) 寫入失敗(112)；磁碟已滿；磁碟區 E:\\(E:\\) 不完整"},
    {"a resize stopped by the user",
     L"User abort. Partition 2 of disk 1 was not resized: its file system is at its old size of 8388608 bytes, the "
     L"partition 16777216 bytes",
     "用户中止。分区 2（磁盘 1）未调整大小：其文件系统仍为原来的 8388608 字节，分区为 16777216 字节",
     "使用者中止。分割區 2（磁碟 1）未調整大小：其檔案系統仍為原來的 8388608 位元組，分割區為 16777216 位元組"},
    {"a differential image without its base, the reason inside the image's text",
     L"Could not initialize image, rc: 2. The base image is missing; it expects base.hpi of image id "
     L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}",
     "无法初始化镜像，返回码：2。基础镜像不存在；它需要 base.hpi（镜像 ID {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}）",
     "無法初始化映像檔，傳回碼：2。基礎映像檔不存在；它需要 base.hpi（映像檔 ID {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}）"},
    {"a check's note of a damaged header copy", L"The tail copy of the header of image /tmp/a.hpi is damaged",
     "镜像 /tmp/a.hpi 文件头的尾部副本已损坏", "映像檔 /tmp/a.hpi 檔頭的結尾副本已損毀"},
    {"a disk whose object the restore could not make, the reason a text of its own",
     L"Could not initialize target disk 1(Could not initialize object for disk 1)",
     "无法初始化目标磁盘 1(无法初始化磁盘 1 的对象)", "無法初始化目的地磁碟 1(無法初始化磁碟 1 的物件)"},
    {"an image cut short, found as it is opened, the disk left as it was",
     L"Could not initialize image, rc: 1879048194. Image /tmp/a.hpi is cut short: the file holds 3000000 bytes, its "
     L"header names 3932160; disk 1 was not changed",
     "无法初始化镜像，返回码：1879048194。镜像 /tmp/a.hpi 已被截断：文件仅有 3000000 字节，而其文件头标明应有 3932160 "
     "字节；磁盘 1 未被更改",
     "無法初始化映像檔，傳回碼：1879048194。映像檔 /tmp/a.hpi 已被截斷：檔案僅有 3000000 位元組，而其檔頭標明應有 "
     "3932160 位元組；磁碟 1 未被變更"},
    {"an image whose header is lost, on a check", L"Could not initialize image, rc: 1879048194. Image /tmp/a.hpi is "
                                                 L"damaged or cut short: neither copy of its header is whole(1879048194)",
     "无法初始化镜像，返回码：1879048194。镜像 /tmp/a.hpi 已损坏或被截断：其文件头的两份副本均不完整(1879048194)",
     "無法初始化映像檔，傳回碼：1879048194。映像檔 /tmp/a.hpi 已損毀或被截斷：其檔頭的兩份副本皆不完整(1879048194)"},
    {"a damaged block met while the disk was written",
     L"Image /tmp/a.hpi is damaged: a block of its data does not match its checksum(23); disk 1 has no partition table",
     "镜像 /tmp/a.hpi 已损坏：其中一个数据块与其校验和不符(23)；磁盘 1 没有分区表",
     "映像檔 /tmp/a.hpi 已損毀：其中一個資料區塊與其總和檢查碼不符(23)；磁碟 1 沒有磁碟分割表"},
    {"a version the image does not hold", L"Image /tmp/a.hdi holds versions 0 to 1; version 5 is not in it; disk 1 was "
                                          L"not changed",
     "镜像 /tmp/a.hdi 包含版本 0 至 1；其中没有版本 5；磁盘 1 未被更改",
     "映像檔 /tmp/a.hdi 包含版本 0 至 1；其中沒有版本 5；磁碟 1 未被變更"},
    {"a text the catalogs do not know stays as it is", L"Disk 1 holds a thing nobody words; the disk is full",
     "Disk 1 holds a thing nobody words；磁盘已满", "Disk 1 holds a thing nobody words；磁碟已滿"},
};

// Gives a test a way to load one of the catalogs. The loaded language is process-wide:
// TranslateJobMessage and its siblings are not handed the helper, so a test that expects English
// has to clear the translations itself instead of relying on the order in which tests run.
class JobMessageTest : public testing::Test {
 protected:
  // Loads the catalogs for a wxWidgets language id; call it before translating anything. A failed
  // assertion in here returns from Speak alone, so the calling test goes on with the failure
  // already recorded.
  void Speak(int language) {
    // The name is set before the helper is built, so it is in place for whatever the helper reads
    // from the application object.
    wxAppConsole::GetInstance()->SetAppName("trovex");
    helper_ = std::make_unique<CLanguageHelper>(wxAppConsole::GetInstance());
    // The first path is left empty and the second lies under the test's own home. Both are given
    // before Load, so they are in force when it runs.
    helper_->SetConfigFiles(wxEmptyString, wxString::FromUTF8(std::string(home_ / "global-trovex.conf")));
    ASSERT_TRUE(helper_->Load(language));
  }
  // Declared before helper_ and so destroyed after it: the directory behind the helper's
  // configuration path outlives the helper.
  uitest::ScopedHome home_;
  // Held by the fixture and not by Speak, so the helper lives until the test has made its
  // comparisons.
  std::unique_ptr<CLanguageHelper> helper_;
};

// What a result box adds under its own line: the engine's words without
// the result's, and nothing when the engine said only that.
TEST_F(JobMessageTest, TheResultsOwnWordsAreNotSaidTwice) {
  // With no translations object set, wxWidgets returns each text as it was passed in, so the
  // English expectations hold even if an earlier test loaded Chinese.
  wxTranslations::Set(nullptr);
  // The note has commas and a colon of its own; it has to come back whole, with nothing cut at
  // them.
  const wchar_t note[] =
      L"Disk 1 was copied whole, every sector, as a disk without a partition table, because a restore could not use "
      L"its table: GPT entry 2 (partition 2, sectors 18432 - 65530) lies outside the usable area of the disk";
  // The result's words go together with the separator after them, be it a newline or "; ". "User
  // abort; disk 1 was not changed" with the result "User abort" leaves "disk 1 was not changed",
  // its first letter still small. A message equal to the result, or an empty one, leaves nothing.
  const struct {
    std::wstring message;
    // The result's own words in English, which are looked for at the start of the message.
    const char* result;
    std::wstring said;
  } cases[] = {
      {std::wstring(L"Success\n") + note, "Success", note},
      {L"Success", "Success", L""},
      {L"User abort; disk 1 was not changed", "User abort", L"disk 1 was not changed"},
      {L"", "Failure", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::wstring(JobMessageFor(c.message, c.result).wc_str()), c.said) << c.result;
  }
}

// What the box of a stopped restore says: the state the stop left the
// destination in, as a sentence; nothing when the stop wrote nothing.
TEST_F(JobMessageTest, AStopSaysTheDestinationsStateOnlyOnceItWasWritten) {
  // English again, whatever an earlier test loaded; the switch to Chinese comes after the loop.
  wxTranslations::Set(nullptr);
  // A bare "User abort", an empty message and a destination that "was not changed" give nothing,
  // for a disk as for a volume path. After "; " or ": " the rest is kept and its first letter
  // raised: "User abort; disk 1 has no partition table" gives "Disk 1 has no partition table".
  // After a full stop the message already reads as sentences and is kept whole, "User abort"
  // included.
  const struct {
    std::wstring message;  // as the engine leaves it
    std::wstring said;
  } cases[] = {
      {L"User abort", L""},
      {L"", L""},
      {L"User abort; disk 1 was not changed", L""},
      {L"User abort; volume \\\\?\\Volume{4b1d}\\ was not changed", L""},
      {L"User abort; disk 1 has no partition table", L"Disk 1 has no partition table"},
      {L"User abort; disk 6 partition 1 is incomplete", L"Disk 6 partition 1 is incomplete"},
      {L"User abort: the planned sizes of disk 2 were not all made, its partitions are complete at the sizes they have",
       L"The planned sizes of disk 2 were not all made, its partitions are complete at the sizes they have"},
      {L"User abort. Partition 2 of disk 1 was not resized, and its file system may be damaged",
       L"User abort. Partition 2 of disk 1 was not resized, and its file system may be damaged"},
  };
  for (const auto& c : cases) {
    // A failure prints the message itself, because almost all the cases begin with the same words
    // and could not be told apart by them.
    EXPECT_EQ(std::wstring(StoppedJobState(c.message).wc_str()), c.said) << std::string(wxString(c.message).utf8_str());
  }
  // The same rules under a loaded catalog: the state is translated without the words for the
  // abort, and an unchanged disk still gives an empty text. Speak has to come after the loop
  // above, whose expectations are English.
  Speak(wxLANGUAGE_CHINESE_SIMPLIFIED);
  EXPECT_EQ("磁盘 1 没有分区表", std::string(StoppedJobState(L"User abort; disk 1 has no partition table").utf8_str()));
  EXPECT_EQ("", std::string(StoppedJobState(L"User abort; disk 1 was not changed").utf8_str()));
}

// Runs the whole table against the Simplified Chinese catalog. The rows are checked with EXPECT,
// so one wrong translation does not hide those after it.
TEST_F(JobMessageTest, ComposedEngineMessagesReadInSimplifiedChinese) {
  Speak(wxLANGUAGE_CHINESE_SIMPLIFIED);
  for (const Composed& c : kComposed) {
    // Adds the row's description to a failure, since the loop gives every row the same source
    // line.
    SCOPED_TRACE(c.name);
    // Both sides are compared as UTF-8 bytes, so punctuation and spacing count too: a half-width
    // semicolon in place of the full-width one fails the row.
    EXPECT_EQ(c.simplified, std::string(TranslateJobMessage(c.message).utf8_str()));
  }
}

// Runs the same messages against the Traditional Chinese catalog. Its texts have a vocabulary of
// their own and are not the simplified ones in other characters: a partition is 分割區 here and 分区
// there, an image 映像檔 and 镜像. A changed engine text therefore has to be updated in both catalogs.
TEST_F(JobMessageTest, ComposedEngineMessagesReadInTraditionalChinese) {
  Speak(wxLANGUAGE_CHINESE_TRADITIONAL);
  for (const Composed& c : kComposed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.traditional, std::string(TranslateJobMessage(c.message).utf8_str()));
  }
}

}  // namespace
