# Writes OUT, a source file defining kBuildNonce as a text that differs on every run.
string(RANDOM LENGTH 16 random)
string(TIMESTAMP now "%Y%m%dT%H%M%S" UTC)
file(WRITE ${OUT} "// Generated on every build.\nextern const char kBuildNonce[];\nconst char kBuildNonce[] = \"${now}-${random}\";\n")
