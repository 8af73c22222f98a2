// Entry of the page: mounts the application root into #root.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles.css';
import AppRoot, { askFirstSession } from './AppRoot.jsx';

askFirstSession();
createRoot(document.getElementById('root')).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
