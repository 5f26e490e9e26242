#pragma once

// macOS: whether the client may read a file that only Full Disk Access opens. Only a refusal for lack
// of permission counts as "no"; any other failure (the file missing, say) counts as granted. True
// elsewhere.
bool full_disk_access();
