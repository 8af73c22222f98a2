#!/usr/bin/python3
"""Draws the page's icon set into public/icons/.

The 32 file-type icons share one sheet with a folded corner and carry their
name as a white label; the label's letters are outlines taken from DejaVu Sans
Bold (Debian packages python3-fonttools and fonts-dejavu-core), so the icons
hold paths only. Run by hand when an icon changes; the output is committed.
"""
import os
import sys

from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTFont

FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf'
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'public', 'icons')

HEAD = ('<?xml version="1.0" standalone="no"?>'
        '<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd">'
        '<svg class="icon" width="200px" height="200.00px" viewBox="0 0 1024 1024" version="1.1" '
        'xmlns="http://www.w3.org/2000/svg">')
TAIL = '</svg>\n'

COLOURS = {
    'aac': '#FFC300', 'asp': '#00B578', 'csv': '#00B578', 'doc': '#1476F1', 'docx': '#1476F1',
    'flac': '#E44A46', 'gif': '#EF7857', 'html': '#3662EC', 'jpg': '#5293F3', 'js': '#FF8F1F',
    'm4a': '#EB2F96', 'midi': '#3662EC', 'mkv': '#EB2F96', 'mp2': '#FF8F1F', 'mp3': '#00B578',
    'mp4': '#1476F1', 'ogg': '#E44A46', 'ogv': '#3662EC', 'pdf': '#F56839', 'php': '#07B9B9',
    'png': '#1AC380', 'ppt': '#E86235', 'pptx': '#E86235', 'rar': '#FF5900', 'svg': '#8A73E3',
    'txt': '#3662EC', 'wav': '#00B578', 'webm': '#8A38F5', 'webp': '#6A53EF', 'xls': '#1AC380',
    'xlsx': '#1AC380', 'zip': '#FF8F1F',
}

SHEET = 'M146 0H656L944 288V974A50 50 0 0 1 894 1024H146A50 50 0 0 1 96 974V50A50 50 0 0 1 146 0Z'
FOLD = 'M656 0L944 288H707A52 52 0 0 1 656 236Z'

CAP_HEIGHT = 190
BASELINE = 752
CENTRE_X = 520
MAX_LABEL_WIDTH = 700


def label_path(font, text):
    glyphs = font.getGlyphSet()
    cmap = font.getBestCmap()
    names = [cmap[ord(c)] for c in text]
    scale = CAP_HEIGHT / font['glyf']['H'].yMax
    advance = sum(glyphs[n].width for n in names)
    sx = min(scale, MAX_LABEL_WIDTH / advance)
    x = CENTRE_X - advance * sx / 2
    pen = SVGPathPen(glyphs, ntos=lambda v: ('%.1f' % v).rstrip('0').rstrip('.'))
    for n in names:
        glyphs[n].draw(TransformPen(pen, (sx, 0, 0, -scale, x, BASELINE)))
        x += glyphs[n].width * sx
    return pen.getCommands()


def rect(x0, y0, x1, y1, r=0):
    if r == 0:
        return f'M{x0} {y0}H{x1}V{y1}H{x0}Z'
    return (f'M{x0 + r} {y0}H{x1 - r}A{r} {r} 0 0 1 {x1} {y0 + r}V{y1 - r}A{r} {r} 0 0 1 {x1 - r} {y1}'
            f'H{x0 + r}A{r} {r} 0 0 1 {x0} {y1 - r}V{y0 + r}A{r} {r} 0 0 1 {x0 + r} {y0}Z')


def back_panel(bottom):
    return (f'M96 216A40 40 0 0 1 136 176H441A40 40 0 0 1 474 194L512 250H888A40 40 0 0 1 928 290'
            f'V{bottom}H96Z')


def write(name, paths):
    with open(os.path.join(OUT, name + '.svg'), 'w', encoding='utf-8') as f:
        f.write(HEAD + ''.join(paths) + TAIL)


def main():
    os.makedirs(OUT, exist_ok=True)
    font = TTFont(FONT)
    for name, colour in COLOURS.items():
        sheet_opacity = ' opacity="0.79"' if name == 'mp3' else ''
        write(name, [
            f'<path d="{SHEET}" fill="{colour}"{sheet_opacity}/>',
            f'<path d="{FOLD}" fill="#FFFFFF" opacity="0.7"/>',
            f'<path d="{label_path(font, name.upper())}" fill="#FFFFFF"/>',
        ])
    write('dir', [
        f'<path d="{back_panel(777)}" fill="#FFA000"/>',
        f'<path d="{rect(96, 327, 928, 864, 38)}" fill="#FFCA28"/>',
    ])
    write('diropen', [
        f'<path d="{back_panel(848)}" fill="#FFA000"/>',
        f'<path d="{rect(128, 304, 896, 800, 32)}" fill="#FFFFFF"/>',
        f'<path d="{rect(192, 336, 832, 368)}" fill="#F1F1F1"/>',
        f'<path d="{rect(192, 384, 480, 416)}" fill="#F1F1F1"/>',
        f'<path d="{rect(544, 384, 832, 416)}" fill="#F1F1F1"/>',
        f'<path d="{rect(192, 464, 832, 496)}" fill="#D8D8D8"/>',
        '<path d="M192 408H986L928 864H96Z" fill="#FFCA28"/>',
    ])
    return 0


if __name__ == '__main__':
    sys.exit(main())
