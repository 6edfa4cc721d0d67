// Recognition of the predefined protection levels in version-6 scan settings
// blocks, by effective values (the policy value where a field is locked).
// Fields a level does not list are not compared.
#include "tarsk/settings/v6_settings.h"

namespace Tarsk::Settings::Version6 {

namespace {

// The constants below fill this by position, so the order of the members must not change.
struct Actions {
  std::int32_t infectedFirst;
  std::int32_t infectedSecond;
  std::int32_t suspiciousFirst;
  std::int32_t suspiciousSecond;
};

// Shared by levels 1 and 3 of both block types; level 2 uses kAllThree instead.
constexpr Actions kDisinfectThenDelete{1, 2, 5, 4};
constexpr Actions kAllThree{3, 3, 3, 3};

// Compares only the ActionType of each action; anything else the action fields carry is ignored.
// All four must agree: 1, 2, 5, 4 fits kDisinfectThenDelete, while 1, 2, 5, 3 does not.
template <class B>
bool HasActions(const B& b, const Actions& a) {
  return b.InfectedFirstAction.Effective().ActionType == a.infectedFirst &&
         b.InfectedSecondAction.Effective().ActionType == a.infectedSecond &&
         b.SuspiciousFirstAction.Effective().ActionType == a.suspiciousFirst &&
         b.SuspiciousSecondAction.Effective().ActionType == a.suspiciousSecond;
}

// Looks at the three switches only. Masks, threats or advanced actions still stored behind a
// switch that is off do not stand in the way of a level.
template <class B>
bool NoAdvancedOrExclusions(const B& b) {
  return !b.UseAdvancedActions.Effective() && !b.UseExcludeMasks.Effective() && !b.UseExcludeThreats.Effective();
}

// 8 * 1024 * 1024, compared for equality: 8388607 is no match.
constexpr std::uint32_t kSizeLimit = 8388608;

bool Matches(const OasScanSettings& b, int level) {
  // What all three levels have in common, tested first. A TimeLimit of 61 fails here, so the block
  // matches no level, however well the rest fits.
  const bool common = b.ScanSectors.Effective() && b.ScanStreams.Effective() && !b.ScanArchived.Effective() &&
                      !b.ScanMailBases.Effective() && !b.ScanPlainMail.Effective() && b.ScanPacked.Effective() &&
                      b.UseTimeLimit.Effective() && b.TimeLimit.Effective() == 60 && NoAdvancedOrExclusions(b);
  if (!common) return false;
  switch (level) {
    case 1:
      return b.ScanType.Effective() == 2 && b.ScanSfxArchived.Effective() && b.ScanOle.Effective() &&
             !b.UseSizeLimit.Effective() && HasActions(b, kDisinfectThenDelete) &&
             !b.ScanOnlyNewAndChangedFiles.Effective() && b.ScanSfxArchivedMode.Effective() == 1 &&
             b.ScanPackedMode.Effective() == 1 && b.ScanOleMode.Effective() == 1;
    case 2:
      return b.ScanType.Effective() == 2 && b.ScanSfxArchived.Effective() && b.ScanOle.Effective() &&
             b.UseSizeLimit.Effective() && HasActions(b, kAllThree) && b.ScanOnlyNewAndChangedFiles.Effective();
    case 3:
      // ScanType 3 sets this level apart from the other two, which both need 2.
      return b.ScanType.Effective() == 3 && !b.ScanSfxArchived.Effective() && !b.ScanOle.Effective() &&
             b.UseSizeLimit.Effective() && b.SizeLimit.Effective() == kSizeLimit &&
             HasActions(b, kDisinfectThenDelete) && b.ScanOnlyNewAndChangedFiles.Effective();
    default:
      return false;
  }
}

// Here the time limit is not in the common part, because levels 1 and 2 need it off and level 3
// needs it on with 60.
bool Matches(const OdsScanSettings& b, int level) {
  const bool common = b.ScanObjects.Effective() && b.ScanSectors.Effective() && b.ScanStreams.Effective() &&
                      b.ScanSfxArchived.Effective() && b.ScanPacked.Effective() && b.ScanOle.Effective() &&
                      NoAdvancedOrExclusions(b);
  if (!common) return false;
  switch (level) {
    case 1:
      return b.ScanType.Effective() == 1 && b.ScanArchived.Effective() && b.ScanMailBases.Effective() &&
             b.ScanPlainMail.Effective() && !b.UseTimeLimit.Effective() && !b.UseSizeLimit.Effective() &&
             HasActions(b, kDisinfectThenDelete) && !b.ScanOnlyNewAndChangedFiles.Effective() &&
             b.ScanArchivedMode.Effective() == 1 && b.ScanSfxArchivedMode.Effective() == 1 &&
             b.ScanPackedMode.Effective() == 1 && b.ScanOleMode.Effective() == 1 &&
             b.ScanMailBasesMode.Effective() == 1 && b.ScanPlainMailMode.Effective() == 1;
    case 2:
      // Differs from level 1 in having mail bases and plain mail off and in its actions, which is
      // why the two mail modes are not compared here.
      return b.ScanType.Effective() == 1 && b.ScanArchived.Effective() && !b.ScanMailBases.Effective() &&
             !b.ScanPlainMail.Effective() && !b.UseTimeLimit.Effective() && !b.UseSizeLimit.Effective() &&
             HasActions(b, kAllThree) && !b.ScanOnlyNewAndChangedFiles.Effective() &&
             b.ScanArchivedMode.Effective() == 1 && b.ScanSfxArchivedMode.Effective() == 1 &&
             b.ScanPackedMode.Effective() == 1 && b.ScanOleMode.Effective() == 1;
    case 3:
      // ScanType 2 against 1 in the other levels. None of the Mode fields is compared.
      return b.ScanType.Effective() == 2 && !b.ScanArchived.Effective() && !b.ScanMailBases.Effective() &&
             !b.ScanPlainMail.Effective() && b.UseTimeLimit.Effective() && b.TimeLimit.Effective() == 60 &&
             b.UseSizeLimit.Effective() && b.SizeLimit.Effective() == kSizeLimit &&
             HasActions(b, kDisinfectThenDelete) && b.ScanOnlyNewAndChangedFiles.Effective();
    default:
      return false;
  }
}

// Returns the first level that fits, or custom. The order does not affect the result, since no
// block can fit two levels: in the on-access block level 1 needs UseSizeLimit off and level 2
// needs it on, in the other block they disagree on ScanMailBases, and level 3 has its own ScanType
// in both. A level whose conditions are loosened must keep such a difference, or the order starts
// to matter.
template <class B>
ProtectionLevel Recognise(const B& block) {
  if (Matches(block, 2)) return kProtectionLevel2;
  if (Matches(block, 1)) return kProtectionLevel1;
  if (Matches(block, 3)) return kProtectionLevel3;
  return kProtectionLevelCustom;
}

}  // namespace

// The block type carries through Recognise and selects the Matches overload, so the same level
// number is tested against different conditions for each block type.
ProtectionLevel GetSecurityLevel(const OasScanSettings& block) { return Recognise(block); }
ProtectionLevel GetSecurityLevel(const OdsScanSettings& block) { return Recognise(block); }

}  // namespace Tarsk::Settings::Version6
