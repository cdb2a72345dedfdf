# Drops the creation time from the template xgettext wrote (POT.new into POT): two runs
# over the same sources then give the same bytes, and the committed template can be
# compared with a fresh one.
file(READ ${POT}.new text)
string(REGEX REPLACE "\"POT-Creation-Date: [^\"]*\\\\n\"\n" "" text "${text}")
file(WRITE ${POT} "${text}")
file(REMOVE ${POT}.new)
