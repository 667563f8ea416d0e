#!/usr/bin/python3
"""The icon font cut down to the icons the interface names.

The icon font draws an icon where its name is spelled, through ligatures.
Given candidate words on standard input (one a line), this keeps the
ligatures that spell one of them, with their filled forms, the letters that
spell them and the variation axes, and writes the font to TARGET.

    icon-font.py subset SOURCE TARGET < words
    icon-font.py names FONT            (prints the names FONT draws)
"""
import sys

from fontTools import subset
from fontTools.ttLib import TTFont


def ligature_names(font):
    """Icon name -> the glyph its ligature puts in its place."""
    letters = {glyph: chr(code) for code, glyph in font.getBestCmap().items()}
    names = {}
    for lookup in font["GSUB"].table.LookupList.Lookup:
        for table in lookup.SubTable:
            table = getattr(table, "ExtSubTable", table)
            for first, ligatures in getattr(table, "ligatures", {}).items():
                for ligature in ligatures:
                    spelled = "".join(letters.get(glyph, "\0") for glyph in [first, *ligature.Component])
                    names.setdefault(spelled, ligature.LigGlyph)
    return names


def main(argv):
    if len(argv) == 3 and argv[1] == "names":
        print("\n".join(sorted(ligature_names(TTFont(argv[2])))))
        return 0
    if len(argv) != 4 or argv[1] != "subset":
        print(__doc__, file=sys.stderr)
        return 2
    font = TTFont(argv[2])
    drawn = ligature_names(font)
    wanted = sorted({word.strip() for word in sys.stdin} & drawn.keys())
    order = set(font.getGlyphOrder())
    glyphs = {drawn[name] for name in wanted}
    glyphs |= {glyph + ".fill" for glyph in glyphs if glyph + ".fill" in order}
    spelling = {ord(letter) for name in wanted for letter in name}
    options = subset.Options()
    options.layout_closure = False
    options.layout_features = ["*"]
    options.flavor = "woff2"
    options.name_IDs = ["*"]
    options.notdef_outline = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(glyphs=sorted(glyphs), unicodes=sorted(spelling))
    subsetter.subset(font)
    font.flavor = "woff2"
    font.save(argv[3])
    print(f"icon font: {len(wanted)} icons", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
