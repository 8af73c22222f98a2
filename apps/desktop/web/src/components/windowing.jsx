// Long lists drawn a window at a time: only the rows in and near the visible
// part of the scrolling element are in the document, so a folder of 50,000
// entries costs about as much to draw as one of twenty. The drawn rows stay
// the list's direct children, in the list's order; the room of the rows above
// and below them is taken by the list's ::before and ::after boxes (sized by
// the custom properties --rows-above and --rows-below, see styles.css), so the
// scroll bar still spans the whole list. Padding cannot take that room: a list
// that scrolls itself would grow by it. Each drawn row is measured, so rows of
// any height fit.
import { measureElement as measureSize, useVirtualizer } from '@tanstack/react-virtual';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

// Rows drawn beyond each edge of the visible part: list rows, and grid rows
// (a grid row holds many cells).
const LIST_OVERSCAN = 6;
const GRID_OVERSCAN = 2;

// The element that scrolls the list: the list itself or its nearest
// ancestor with a scroll bar.
function scrollingElement(el) {
  for (let node = el; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return node;
  }
  return null;
}

// `count` rows of about `estimate` px, `gap` px apart. `mode` names what the
// rows are (the rows of a list in one view, a grid's rows); sizes measured in
// one mode are not used in another. Returns the ref for the list element,
// the rows to draw (each with its `index`), the indexes of the first and
// after the last of them in view, the list's style (the room of the rows not
// drawn) and the props that let a drawn row be measured.
function useRowWindow({ count, estimate, gap, mode, overscan }) {
  const listRef = useRef(null);
  const scrollRef = useRef(null);
  const [margin, setMargin] = useState(0);

  // Runs before the windowing's own layout effects: finds the scrolling
  // element and where the list starts inside its scrolled content.
  useLayoutEffect(() => {
    const list = listRef.current;
    const scroll = list ? scrollingElement(list) : null;
    scrollRef.current = scroll;
    let next = 0;
    if (scroll && scroll !== list) {
      next = list.getBoundingClientRect().top - scroll.getBoundingClientRect().top - scroll.clientTop + scroll.scrollTop;
    }
    if (Math.abs(next - margin) >= 1) setMargin(next);
  });

  // The first row measured in a mode gives the size of every row not yet
  // measured, so that a list of rows of one height is laid out exactly and a
  // scroll to its end reaches the end.
  const typical = useRef({ mode: null, size: 0 });
  const estimateSize = useCallback(
    () => (typical.current.mode === mode ? typical.current.size : estimate),
    [mode, estimate],
  );
  const measureElement = useCallback(
    (element, entry, instance) => {
      const size = measureSize(element, entry, instance);
      if (typical.current.mode !== mode) typical.current = { mode, size };
      return size;
    },
    [mode],
  );
  const getItemKey = useCallback((index) => `${mode}:${index}`, [mode]);
  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => scrollRef.current,
    estimateSize,
    measureElement,
    getItemKey,
    gap,
    overscan,
    scrollMargin: margin,
  });
  const rows = virtualizer.getVirtualItems();
  const total = virtualizer.getTotalSize();
  const style = {};
  if (rows.length > 0) {
    // A spacer box and the gap after (or before) it take the room.
    const spacer = (edge, room) => {
      if (room <= 0) return;
      style[`--rows-${edge}`] = `${Math.max(0, room - gap)}px`;
      style[`--rows-${edge}-display`] = 'block';
    };
    spacer('above', rows[0].start - margin);
    spacer('below', total - (rows.at(-1).end - margin));
  }
  const measure = (index) => ({ ref: virtualizer.measureElement, 'data-index': index });
  const top = virtualizer.scrollOffset ?? 0;
  const bottom = top + (virtualizer.scrollRect?.height ?? 0);
  const seen = rows.filter((row) => row.end > top && row.start < bottom);
  const inView = seen.length > 0 ? [seen[0].index, seen.at(-1).index + 1] : [0, 0];
  return { listRef, rows, inView, style, measure };
}

// A list of `count` rows: `renderRow(index, measureProps)` draws one row,
// spreading `measureProps` on its outer element. `children` follow the rows
// (notes shown when the list is empty). A new `mode` tells that the rows now
// have another look.
export function RowList({ className, count, estimate, gap, mode = 'rows', renderRow, children }) {
  const { listRef, rows, style, measure } = useRowWindow({ count, estimate, gap, mode, overscan: LIST_OVERSCAN });
  return (
    <div ref={listRef} className={className} style={style}>
      {rows.map((row) => renderRow(row.index, measure(row.index)))}
      {children}
    </div>
  );
}

// Columns of a grid laid out by repeat(auto-fill, minmax(minCell, 1fr)) with
// `gap` between them, in an element of the given inner width.
export const gridColumns = (width, minCell, gap) => Math.max(1, Math.floor((width + gap) / (minCell + gap)));

// A grid of `count` cells, drawn by whole grid rows; `renderCell(index,
// measureProps)` draws one cell, and `measureProps` is given to the first cell
// of each row (a cell is as high as its row). `children` follow the cells.
// `onCells(first, end, viewFirst, viewEnd)`, when given, is told the cells
// drawn (indexes first to end - 1) and those of them in view (viewFirst to
// viewEnd - 1) after each change of them.
export function CellGrid({ className, count, estimateRow, gap, minCell, renderCell, onCells, children }) {
  const [columns, setColumns] = useState(1);
  const gridRef = useRef(null);
  useLayoutEffect(() => {
    const grid = gridRef.current;
    if (!grid) return undefined;
    const update = () => setColumns(gridColumns(grid.clientWidth, minCell, gap));
    update();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(update);
    observer.observe(grid);
    return () => observer.disconnect();
  }, [minCell, gap]);

  const { listRef, rows, inView, style, measure } = useRowWindow({
    count: Math.ceil(count / columns),
    estimate: estimateRow,
    gap,
    mode: `grid${columns}`,
    overscan: GRID_OVERSCAN,
  });
  const setRef = useCallback(
    (el) => {
      gridRef.current = el;
      listRef.current = el;
    },
    [listRef],
  );
  const cells = [];
  for (const row of rows) {
    const first = row.index * columns;
    for (let i = first; i < Math.min(count, first + columns); i += 1) {
      cells.push(renderCell(i, i === first ? measure(row.index) : {}));
    }
  }
  const firstCell = rows.length > 0 ? Math.min(count, rows[0].index * columns) : 0;
  const endCell = rows.length > 0 ? Math.min(count, (rows.at(-1).index + 1) * columns) : 0;
  const [viewFirst, viewEnd] = inView.map((row) => Math.min(count, row * columns));
  const onCellsRef = useRef(onCells);
  onCellsRef.current = onCells;
  useEffect(() => {
    onCellsRef.current?.(firstCell, endCell, viewFirst, viewEnd);
  }, [firstCell, endCell, viewFirst, viewEnd]);
  return (
    <div ref={setRef} className={className} style={style}>
      {cells}
      {children}
    </div>
  );
}
